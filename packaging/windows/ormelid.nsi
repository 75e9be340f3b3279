; The Windows installer: ormelid.exe with the DLLs and Qt plugins it loads in
; Program Files, a Start-menu entry for every user, and an uninstaller registered with
; Add/Remove Programs. scripts/package-windows stages the files and defines:
;   VERSION          the program's version (x.y.z)
;   STAGE            the staged files, as they are installed
;   FILES            the install commands for them (SetOutPath and File)
;   UNINSTALL_FILES  the commands that remove them again (Delete and RMDir)
;   SIZE_KB          their size, for Add/Remove Programs
;   ICON             the program's icon
;   OUTFILE          the installer to write
;   SIGN             (when signing) a command that signs the file it is given in place
;
; Exit status 2: the program is running (nothing was changed), or the installed version
; could not be removed first.
Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; A file in use is never skipped: an upgrade replaces every file or reports failure.
AllowSkipFiles off

!define TITLE "Δημιουργία πιστοποιητικού ΕΔΔΥ"
!define PUBLISHER "ZELKAR"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ormelid"
!define SHORTCUT "$SMPROGRAMS\${TITLE}.lnk"
; The named mutex that ormelid.exe holds while it runs (worker/platform/platform_win.cpp).
!define RUNNING_MARK "Global\ZELKAR.ormelid.running"

!ifdef SIGN
  ; The uninstaller, written into the installer, carries the signature too.
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif

Name "${TITLE}"
Caption "${TITLE} ${VERSION}"
BrandingText "ormelid ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\ormelid"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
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

; Program Files, the Start menu of all users and HKLM: one installation for the machine.
Function .onInit
  SetShellVarContext all
  SetRegView 64
  Call WaitUntilClosed
FunctionEnd

; An installed version is removed by its own uninstaller, run in place and waited for,
; so that files the new version no longer ships go too. The user's settings and files
; are not the uninstaller's to remove, and stay.
Function RemoveInstalledVersion
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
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

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${TITLE} (ormelid)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ormelid.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  Call un.WaitUntilClosed
FunctionEnd

; What was installed, and only that: the user's settings (HKCU), the API key in the
; credential store and the files the program wrote in the working folder stay.
Section "Uninstall"
  Delete "${SHORTCUT}"
  !include "${UNINSTALL_FILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
