; The per-user setup program of Mervo Studio (64-bit, no administrator): installs the
; distributable folder into %LOCALAPPDATA%\Programs\Mervo Studio, adds the Start menu shortcut
; (and, when ticked, a desktop one) and the "Installed apps" entry, and writes an uninstaller that
; keeps the user's data unless asked to remove it.
;
; Built by scripts/package-windows.sh, which defines:
;   VERSION       the product version (CMake's project version), e.g. 0.1.42
;   VERSION_QUAD  the same in four parts for the version record, e.g. 0.1.42.0
;   DIST          the folder to install (the distributable, signed when signing is set up)
;   ICON          the program's icon (.ico)
;   OUTFILE       the setup program to write
;   COMPRESSOR    lzma (release), zlib (quicker) or none (quickest: the files are stored as they are)
; and, when a certificate is given:
;   SIGN_FILE     the program that signs a file in place (package-windows.sh, as "--sign <file>"),
;                 run on the uninstaller before it is packed
;
; Command line of the setup program (besides NSIS's /S and /D=):
;   /DESKTOPSHORTCUT  also add the desktop shortcut
; and of the uninstaller:
;   /REMOVEDATA       also remove the user's Mervo Studio data (projects, media, sounds, logs)
;
; Exit codes: 0 done, 1 cancelled by the user, 2 aborted, 3 Mervo Studio is running,
; 4 the files could not be written. Every step and every failure goes to the log,
; %TEMP%\mervo-studio-setup.log.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
!if ${COMPRESSOR} == none
  SetCompress off
!else
  SetCompressor /SOLID ${COMPRESSOR}
!endif
!ifdef SIGN_FILE
  ; The uninstaller carries the setup program's signature too (NSIS 3.08 or later).
  !uninstfinalize '"${SIGN_FILE}" --sign "%1"' = 0
!endif

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define PRODUCT "Mervo Studio"
!define PUBLISHER "Mervo"
!define EXE "mervo-studio.exe"
!define UNINSTALLER "Uninstall Mervo Studio.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MervoStudio"
; The app data folder the program keeps the user's work in (%APPDATA%\<identifier>).
!define APP_DATA_FOLDER "com.mervo.studio"
; The runtime's client id, under which EdgeUpdate records an installed WebView2 Runtime.
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
!define LOG "$TEMP\mervo-studio-setup.log"
!define EXIT_RUNNING 3
!define EXIT_WRITE_FAILED 4

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Page components
Page directory
Page instfiles
UninstPage components
UninstPage instfiles

; ${Say} "<line>": appends the line to the log and shows it in the details list.
!macro LOG_FUNCTION prefix
  Function ${prefix}WriteLog
    Exch $0
    Push $1
    DetailPrint "$0"
    ClearErrors
    FileOpen $1 "${LOG}" a
    ${IfNot} ${Errors}
      FileSeek $1 0 END
      FileWrite $1 "$0$\r$\n"
      FileClose $1
    ${EndIf}
    Pop $1
    Pop $0
  FunctionEnd
!macroend
!insertmacro LOG_FUNCTION ""
!insertmacro LOG_FUNCTION "un."
!macro SayLine text
  Push `${text}`
  !ifdef __UNINSTALL__
    Call un.WriteLog
  !else
    Call WriteLog
  !endif
!macroend
!define Say "!insertmacro SayLine"

; Fails (exit code 3, with the message in the log) while Mervo Studio runs from $INSTDIR; an
; interactive setup asks the user to close it and tries again. Running means: a process of this
; user whose program lies in $INSTDIR (the program, or the node or FFmpeg it started), or a
; program file that cannot be opened for writing (Windows refuses that for a running one).
!macro WAIT_UNTIL_CLOSED prefix
  ; $0: the path of such a process's program ("" when there is none).
  Function ${prefix}FindProgramRunningFromInstDir
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    Push $6
    Push $7
    StrCpy $0 ""
    StrCpy $5 "$INSTDIR\"
    StrLen $4 $5
    ; TH32CS_SNAPPROCESS
    System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r6'
    ${If} $6 != -1
      ; PROCESSENTRY32W (568 bytes on x64; the process id at offset 8)
      System::Alloc 568
      Pop $1
      System::Call '*$1(i 568)'
      System::Call 'kernel32::Process32FirstW(p r6, p r1) i .r2'
      ${DoWhile} $2 <> 0
        System::Call '*$1(i, i, i .r3)'
        ; PROCESS_QUERY_LIMITED_INFORMATION
        System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r3) p .r3'
        ${If} $3 != 0
          StrCpy $7 ""
          System::Call 'kernel32::QueryFullProcessImageNameW(p r3, i 0, w .r7, *i ${NSIS_MAX_STRLEN})'
          System::Call 'kernel32::CloseHandle(p r3)'
          StrCpy $3 $7 $4
          ${If} $3 == $5
            StrCpy $0 $7
            ${Break}
          ${EndIf}
        ${EndIf}
        System::Call 'kernel32::Process32NextW(p r6, p r1) i .r2'
      ${Loop}
      System::Free $1
      System::Call 'kernel32::CloseHandle(p r6)'
    ${EndIf}
    ${If} $0 == ""
    ${AndIf} ${FileExists} "$INSTDIR\${EXE}"
      ClearErrors
      FileOpen $1 "$INSTDIR\${EXE}" a
      ${If} ${Errors}
        StrCpy $0 "$INSTDIR\${EXE}"
      ${Else}
        FileClose $1
      ${EndIf}
    ${EndIf}
    Pop $7
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
  FunctionEnd

  Function ${prefix}WaitUntilClosed
    Push $0
    check:
    Call ${prefix}FindProgramRunningFromInstDir
    ${If} $0 != ""
      ${Say} "Mervo Studio is running ($0): close it, then run this again."
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Mervo Studio is running.$\r$\n$\r$\nClose it, then press Retry." \
        /SD IDCANCEL IDRETRY check
      ${Say} "Stopped: nothing was changed."
      SetErrorLevel ${EXIT_RUNNING}
      Quit
    ${EndIf}
    Pop $0
  FunctionEnd
!macroend
!insertmacro WAIT_UNTIL_CLOSED ""
!insertmacro WAIT_UNTIL_CLOSED "un."

; Tells the user when the WebView2 Runtime is missing (checked where its installer records it:
; per machine, in either registry view, and per user) and offers its download page. Installing
; goes on either way.
Function CheckWebView2Runtime
  SetRegView 64
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    ${Say} "Microsoft Edge WebView2 Runtime $0 is installed."
    Return
  ${EndIf}
  ${Say} "The Microsoft Edge WebView2 Runtime is not installed: Mervo Studio needs it to show its window. Download it from ${WEBVIEW2_PAGE}"
  MessageBox MB_YESNO|MB_ICONINFORMATION \
    "Mervo Studio needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nMervo Studio is installed all the same; it starts once the runtime is there.$\r$\n$\r$\nOpen the runtime's download page now?" \
    /SD IDNO IDNO done
  ExecShell "open" "${WEBVIEW2_PAGE}"
  done:
FunctionEnd

; An update replaces the whole folder: a folder that holds other things than an earlier
; installation is never taken over.
Function RefuseForeignFolder
  ${If} ${FileExists} "$INSTDIR\*.*"
  ${AndIfNot} ${FileExists} "$INSTDIR\${EXE}"
    FindFirst $0 $1 "$INSTDIR\*.*"
    skip_dots:
    ${If} $1 == "."
    ${OrIf} $1 == ".."
      FindNext $0 $1
      Goto skip_dots
    ${EndIf}
    FindClose $0
    ${If} $1 != ""
      ${Say} "$INSTDIR holds other files and no Mervo Studio: choose an empty folder."
      MessageBox MB_OK|MB_ICONSTOP "$INSTDIR holds other files.$\r$\n$\r$\nChoose an empty folder." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Mervo Studio" SecProgram
  SectionIn RO
  ${Say} "Installing Mervo Studio ${VERSION} into $INSTDIR"
  Call WaitUntilClosed
  Call RefuseForeignFolder

  ; The new files go into a folder of their own first, and replace the old folder only once
  ; all of them are written: a failure leaves the old installation as it was.
  StrCpy $R8 "$INSTDIR.new"
  StrCpy $R9 "$INSTDIR.old"
  RMDir /r "$R8"
  RMDir /r "$R9"
  ClearErrors
  SetOutPath "$R8"
  File /r "${DIST}\*.*"
  WriteUninstaller "$R8\${UNINSTALLER}"
  ; Nothing may hold the folders while they are renamed.
  SetOutPath "$TEMP"
  ${If} ${Errors}
    RMDir /r "$R8"
    ${Say} "Could not write the program files into $R8: nothing was changed."
    SetErrorLevel ${EXIT_WRITE_FAILED}
    Quit
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\*.*"
    ClearErrors
    Rename "$INSTDIR" "$R9"
    ${If} ${Errors}
      RMDir /r "$R8"
      ${Say} "Could not replace $INSTDIR (is Mervo Studio running?): nothing was changed."
      SetErrorLevel ${EXIT_RUNNING}
      Quit
    ${EndIf}
  ${EndIf}
  ClearErrors
  Rename "$R8" "$INSTDIR"
  ${If} ${Errors}
    Rename "$R9" "$INSTDIR"
    RMDir /r "$R8"
    ${Say} "Could not move the new files into $INSTDIR: the old installation is kept."
    SetErrorLevel ${EXIT_WRITE_FAILED}
    Quit
  ${EndIf}
  RMDir /r "$R9"
  SetOutPath "$INSTDIR"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 \
    SW_SHOWNORMAL "" "Edit videos with sound, music and effects"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
  ${Say} "Installed Mervo Studio ${VERSION} ($0 KB)."

  Call CheckWebView2Runtime
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  ${Say} "Added the desktop shortcut."
SectionEnd

Function .onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/DESKTOPSHORTCUT" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecDesktop}
  ${EndIf}
FunctionEnd

Section "un.Mervo Studio" SecUninstallProgram
  SectionIn RO
  ${Say} "Removing Mervo Studio from $INSTDIR"
  Call un.WaitUntilClosed
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
  SetOutPath "$TEMP"
  RMDir /r "$INSTDIR"
  ${Say} "Removed the program, its shortcuts and its Installed apps entry."
SectionEnd

Section /o "un.Also remove my Mervo Studio data (projects, media, sounds, logs)" SecRemoveData
  RMDir /r "$APPDATA\${APP_DATA_FOLDER}"
  ${Say} "Removed the Mervo Studio data in $APPDATA\${APP_DATA_FOLDER}."
SectionEnd

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecRemoveData}
  ${EndIf}
FunctionEnd
