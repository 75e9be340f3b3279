#pragma once
// OpenSSL's configuration file. OpenSSL reads it at its first use, from the folder
// compiled into it. On Windows that folder is a path that any user of the machine may
// create (a folder under C:\), and a file placed there could switch off the TLS
// versions and suites of every user: there no file is read at all, and the TLS
// policy alone decides. Elsewhere the file is the system's, at a place that only its
// administrator writes, and is read as usual.

namespace openssl_configuration {

// Called first thing at start, before anything uses OpenSSL: OpenSSL settles whether
// it reads the file at its first use, once for the process.
void settle();

}
