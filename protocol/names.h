#pragma once
// Names of the commands (user interface to worker) and messages (worker to user
// interface). Each travels as a string of its own, followed by its arguments.

namespace command {
inline constexpr const char* findPKCS11Lib = "findPKCS11Lib";
inline constexpr const char* findQSCD = "findQSCD";
inline constexpr const char* openSession = "openSession";
inline constexpr const char* QSCDLogin = "QSCDLogin";
inline constexpr const char* keygen = "keygen";
inline constexpr const char* genCSR = "genCSR";
inline constexpr const char* saveCSR = "saveCSR";
inline constexpr const char* issueCertificate = "issueCertificate";
inline constexpr const char* importCertificate = "importCertificate";
inline constexpr const char* submitCSR = "submitCSR";
inline constexpr const char* getAPIVersion = "getAPIVersion";
inline constexpr const char* findPrivateKey = "findPrivateKey";
inline constexpr const char* restart = "restart";
// Marks where a new run of the wizard begins: the worker answers "runReady" once
// every command sent before it has been carried out.
inline constexpr const char* newRun = "newRun";
// The new user PIN, after "pinChangeRequired": the worker changes the PIN with which
// it was logged in and answers as "QSCDLogin" does.
inline constexpr const char* changePIN = "changePIN";
}

namespace message {
inline constexpr const char* pkcs11libsFound = "pkcs11libsFound";
inline constexpr const char* pkcs11libsNotFound = "pkcs11libsNotFound";
inline constexpr const char* QSCDFound = "QSCDFound";
inline constexpr const char* QSCDNotFound = "QSCDNotFound";
// Sent instead of "pkcs11libsNotFound" or "QSCDNotFound" when the token's module is
// there as 32-bit software only, which a 64-bit program cannot load: in the 32-bit
// system folder instead of its path, or a 32-bit DLL at its path.
inline constexpr const char* pkcs11libOnly32Bit = "pkcs11libOnly32Bit";
// A listed token was taken out, with one argument: its index among the tokens listed
// since "findQSCD", counting from 0, as decimal text. Tokens that come later are
// listed with "QSCDFound" and take the next index; an index is never used twice.
inline constexpr const char* QSCDRemoved = "QSCDRemoved";
inline constexpr const char* sessionOpened = "sessionOpened";
inline constexpr const char* loginSuccess = "loginSuccess";
inline constexpr const char* keysGenerated = "keysGenerated";
inline constexpr const char* csrGenerated = "csrGenerated";
inline constexpr const char* csrSaved = "csrSaved";
inline constexpr const char* CSRsubmitted = "CSRsubmitted";
inline constexpr const char* certificateReceived = "certificateReceived";
inline constexpr const char* certsImported = "certsImported";
inline constexpr const char* apiVersion = "apiVersion";
inline constexpr const char* apiVersionFail = "apiVersionFail";
inline constexpr const char* opFailed = "opFailed";
inline constexpr const char* keyFound = "keyFound";
// How many wrong user PINs the token still takes, with one argument, a word of
// pin_status below. Sent right before "sessionOpened", and right before the "opFailed"
// of a failed login, whenever the token's flags say more than "unrestricted"; the
// wizard starts every run as unrestricted. The PIN dialog that follows warns of it.
inline constexpr const char* pinStatus = "pinStatus";
inline constexpr const char* runReady = "runReady";
// The answer to "QSCDLogin" when the PIN was right but must be changed before first
// use (a transport PIN): two arguments, the shortest and the longest PIN the token
// takes, in bytes, as decimal text; the longest is "0" when the token names no bound.
inline constexpr const char* pinChangeRequired = "pinChangeRequired";
// The token takes its PIN on the reader's own keypad: sent right before
// "sessionOpened". The wizard then asks for no PIN and sends an empty one.
inline constexpr const char* pinPad = "pinPad";
// Sent right before the worker waits in C_Login for the PIN typed on the reader (the
// login, a PIN change, and the login for each use of a key that asks for it); the
// wizard's note lasts until the worker's next message.
inline constexpr const char* pinPadLogin = "pinPadLogin";
// What failed, in plain words, with one argument: sent right before an "opFailed"
// whose cause is known, and shown as that failure dialog's details. Never a secret.
inline constexpr const char* failureDetails = "failureDetails";
}

namespace pin_status {
inline constexpr const char* unrestricted = "unrestricted";
inline constexpr const char* countLow = "countLow";    // a wrong PIN was given since the last login
inline constexpr const char* finalTry = "finalTry";    // one more wrong PIN locks the token
inline constexpr const char* locked = "locked";        // the token takes no PIN any more
}
