; The Windows installer: ormelid.exe with the DLLs and Qt plugins it loads, a Start-menu
; entry and an uninstaller registered with Add/Remove Programs; for every user of the
; machine (Program Files, HKLM) or for the current user alone, without administrator
; rights (%LOCALAPPDATA%\Programs, HKCU). scripts/package-windows stages the files and
; defines:
;   VERSION          the program's version (x.y.z)
;   STAGE            the staged files, as they are installed
;   FILES            the install commands for them (SetOutPath and File)
;   UNINSTALL_FILES  the commands that remove them again (Delete and RMDir)
;   SIZE_KB          their size, for Add/Remove Programs
;   ICON             the program's icon
;   OUTFILE          the installer to write
;   SIGN             (when signing) a command that signs the file it is given in place
;
; Command line: /S installs silently; /AllUsers and /CurrentUser choose for whom (the
; default is every user when the installer runs elevated, else the current user).
; Exit status 2: the program is running or an installation for every user was asked for
; without administrator rights (nothing was changed), or the installed version could not
; be removed first.
Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
; An administrator is asked to elevate it; a user without those rights runs it as they
; are, and it installs for them alone.
RequestExecutionLevel highest
SetCompressor /SOLID lzma
; A file in use is never skipped: an upgrade replaces every file or reports failure.
AllowSkipFiles off

!define TITLE "Δημιουργία πιστοποιητικού ΕΔΔΥ"
!define PUBLISHER "ZELKAR"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ormelid"
!define SHORTCUT "$SMPROGRAMS\${TITLE}.lnk"
; The named mutex that ormelid.exe holds while it runs (worker/platform/platform_win.cpp).
!define RUNNING_MARK "Global\ZELKAR.ormelid.running"
!define FOLDERID_UserProgramFiles {5CD7AEE2-2219-4A67-B85D-6C9CE15660CB}

!ifdef SIGN
  ; The uninstaller, written into the installer, carries the signature too.
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif

Name "${TITLE}"
Caption "${TITLE} ${VERSION}"
BrandingText "ormelid ${VERSION}"
OutFile "${OUTFILE}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "nsDialogs.nsh"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
Page custom ModePageShow ModePageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Greek"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_GREEK} "ProductName" "ormelid"
VIAddVersionKey /LANG=${LANG_GREEK} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_GREEK} "FileDescription" "${TITLE} — εγκατάσταση"
VIAddVersionKey /LANG=${LANG_GREEK} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_GREEK} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_GREEK} "LegalCopyright" "© 2026 ${PUBLISHER}"

; "machine" or "user": for whom the files, the Start-menu entry and the uninstall entry are.
Var Mode
Var Elevated
Var ModeMachineButton

; Refuses to go on while ormelid.exe runs: its files could not be replaced or removed.
; The interactive run asks the user to close it; the silent one ends with status 2. A
; mutex that exists but may not be opened belongs to another user's program.
!macro WAIT_UNTIL_CLOSED UN ACTION
Function ${UN}WaitUntilClosed
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MARK}") p.r0 ?e'
    Pop $1
    ${If} $0 P<> 0
      System::Call 'kernel32::CloseHandle(p r0)'
    ${ElseIf} $1 <> 5
      ${Break}
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Το πρόγραμμα «${TITLE}» είναι ανοιχτό. Κλείστε το για να συνεχιστεί η ${ACTION}." \
      /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
    retry:
  ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_UNTIL_CLOSED "" "εγκατάσταση"
!insertmacro WAIT_UNTIL_CLOSED "un." "απεγκατάσταση"

; Sets the shell folders, the registry root (SHCTX) and the default folder for $Mode; an
; installation already there keeps its folder.
Function ApplyMode
  ${If} $Mode == machine
    SetShellVarContext all
    StrCpy $INSTDIR "$PROGRAMFILES64\ormelid"
  ${Else}
    SetShellVarContext current
    GetKnownFolderPath $0 ${FOLDERID_UserProgramFiles}
    ${If} $0 == ""
      StrCpy $0 "$LOCALAPPDATA\Programs"
    ${EndIf}
    StrCpy $INSTDIR "$0\ormelid"
  ${EndIf}
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

Function .onInit
  SetRegView 64
  ; Elevated: the process has an administrator's full rights (TokenElevation).
  StrCpy $Elevated 0
  System::Call 'kernel32::GetCurrentProcess() p.r0'
  System::Call 'advapi32::OpenProcessToken(p r0, i 8, *p .r1) i.r2'
  ${If} $2 <> 0
    System::Call 'advapi32::GetTokenInformation(p r1, i 20, *i .r3, i 4, *i .r4) i.r2'
    ${If} $2 <> 0
      StrCpy $Elevated $3
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  ${If} $Elevated <> 0
    StrCpy $Mode machine
  ${Else}
    StrCpy $Mode user
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/CurrentUser" $1
  ${IfNot} ${Errors}
    StrCpy $Mode user
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/AllUsers" $1
  ${IfNot} ${Errors}
    ${If} $Elevated = 0
      MessageBox MB_OK|MB_ICONSTOP \
        "Η εγκατάσταση για όλους τους χρήστες του υπολογιστή χρειάζεται δικαιώματα διαχειριστή." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $Mode machine
  ${EndIf}
  Call ApplyMode
  Call WaitUntilClosed
FunctionEnd

; The choice between every user and the current user, offered to an administrator; a
; user without those rights can install for themselves only.
Function ModePageShow
  ${If} $Elevated = 0
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "Επιλογή χρηστών" "Για ποιους χρήστες θα εγκατασταθεί το πρόγραμμα."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "Το «${TITLE}» μπορεί να εγκατασταθεί για όλους τους χρήστες του υπολογιστή ή μόνο για εσάς, στον φάκελο του λογαριασμού σας."
  Pop $0
  ${NSD_CreateRadioButton} 10u 30u -10u 12u "Για όλους τους χρήστες"
  Pop $ModeMachineButton
  ${NSD_CreateRadioButton} 10u 48u -10u 12u "Μόνο για εμένα"
  Pop $1
  ${If} $Mode == machine
    ${NSD_Check} $ModeMachineButton
  ${Else}
    ${NSD_Check} $1
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ModePageLeave
  ${NSD_GetState} $ModeMachineButton $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $Mode machine
  ${Else}
    StrCpy $Mode user
  ${EndIf}
  Call ApplyMode
FunctionEnd

; An installed version is removed by its own uninstaller, run in place and waited for,
; so that files the new version no longer ships go too. The user's settings and files
; are not the uninstaller's to remove, and stay.
Function RemoveInstalledVersion
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == ""
  ${OrIfNot} ${FileExists} "$0\uninstall.exe"
    Return
  ${EndIf}
  DetailPrint "Αφαίρεση της εγκατεστημένης έκδοσης από τον φάκελο $0"
  ClearErrors
  ExecWait '"$0\uninstall.exe" /S _?=$0' $1
  ${If} ${Errors}
  ${OrIf} $1 <> 0
    MessageBox MB_OK|MB_ICONSTOP "Η εγκατεστημένη έκδοση στον φάκελο «$0» δεν αφαιρέθηκε." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; Run in place, the uninstaller cannot remove itself.
  Delete "$0\uninstall.exe"
  RMDir "$0"
FunctionEnd

Section
  ; The program may have been started while the pages were shown.
  Call WaitUntilClosed
  Call RemoveInstalledVersion
  !include "${FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The program writes keygen.log and its request folders in its working folder, which
  ; must be one the user can write: the user's own profile folder, as the Linux menu
  ; entry starts it in the home folder. The shortcut names it by the variable, which
  ; Windows expands for whoever starts it.
  StrCpy $OUTDIR "%USERPROFILE%"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\ormelid.exe" "" "$INSTDIR\ormelid.exe" 0
  SetOutPath "$INSTDIR"

  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${TITLE} (ormelid)"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ormelid.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The installation this uninstaller belongs to is the current user's when their
; uninstall entry names its folder, else the machine's.
Function un.onInit
  SetRegView 64
  SetShellVarContext all
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    SetShellVarContext current
  ${EndIf}
  Call un.WaitUntilClosed
FunctionEnd

; What was installed, and only that: the user's settings (HKCU), the API key in the
; credential store and the files the program wrote in the working folder stay.
Section "Uninstall"
  Delete "${SHORTCUT}"
  !include "${UNINSTALL_FILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
