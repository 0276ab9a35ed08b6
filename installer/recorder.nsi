; Vantor Recorder's Windows installer (NSIS 3, 64-bit, per user).
;
; Built by scripts/windows_installer.sh, which passes:
;   -DSOURCE_DIR=  the Windows install folder (cmake --install)
;   -DLIST_DIR=    the folder with files.nsh and installed-files.txt, generated
;                  from that install folder at build time
;   -DVERSION=     the program's version, x.y.z
;   -DOUT_FILE=    the setup program to write
;   -DCOMPRESSOR=  optional: lzma (the default, smallest) or zlib (faster to build)
;
; The installer never touches the user's data (the settings folder under
; %LOCALAPPDATA%\Vantor\Recorder with its logs, the recordings folder): it
; adds and removes only the files of its own list.
;
; Windows older than 10 is refused before anything is written (exit status 4).
;
; Installing is all or nothing. The files are unpacked into a staging folder
; beside the target ("<target>.installing"); only when all of them are there
; are the previous version's files moved aside ("<target>.previous") and the
; new ones moved in, one rename each. Any failure moves everything back, so
; the user keeps the previous installation, or nothing if there was none.

!ifndef SOURCE_DIR | LIST_DIR | VERSION | OUT_FILE
  !error "pass -DSOURCE_DIR=, -DLIST_DIR=, -DVERSION= and -DOUT_FILE="
!endif

Unicode true
Target amd64-unicode
!ifndef COMPRESSOR
  !define COMPRESSOR lzma
!endif
SetCompressor /SOLID ${COMPRESSOR}
RequestExecutionLevel user
ManifestDPIAware true
AllowSkipFiles off

!define PRODUCT "Vantor Recorder"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VantorRecorder"
!define LIST_NAME "installed-files.txt"
!define MARKER ".vantor-setup"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "WinVer.nsh"
!include "${LIST_DIR}/files.nsh"

!define MUI_ICON "${SOURCE_DIR}/favicon.ico"
!define MUI_UNICON "${SOURCE_DIR}/favicon.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\recorder-app.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Starta ${PRODUCT}"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Swedish"

VIAddVersionKey /LANG=${LANG_SWEDISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SWEDISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SWEDISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SWEDISH} "FileDescription" "Installation av ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SWEDISH} "CompanyName" "Vantor"
VIAddVersionKey /LANG=${LANG_SWEDISH} "LegalCopyright" "Vantor"

Var OldVersion   ; the installed version, "" when none
Var OldDir       ; where it is installed
Var Stage        ; <target>.installing
Var Backup       ; <target>.previous
Var FreshTarget  ; 1 when the target folder did not exist before
Var Phase        ; 1 while the previous files move aside, 2 while the new ones move in
Var ListFile     ; MoveListed's arguments
Var ListFrom
Var ListTo
Var ListFailed   ; the first file MoveListed could not move, "" when none

; Ends the installation with MESSAGE: shown in a box (and in the details),
; and the setup exits non-zero, also when silent.
!macro Fail MESSAGE
  DetailPrint "${MESSAGE}"
  MessageBox MB_OK|MB_ICONSTOP "${MESSAGE}" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

; Strips the line end FileRead leaves on VAR.
!macro TrimLineEnd VAR
  StrCpy $R9 ${VAR} 1 -1
  StrCmp $R9 "$\n" 0 +2
  StrCpy ${VAR} ${VAR} -1
  StrCpy $R9 ${VAR} 1 -1
  StrCmp $R9 "$\r" 0 +2
  StrCpy ${VAR} ${VAR} -1
!macroend

; Moves every file of the list $ListFile (relative paths; lines ending in "\"
; are folders and are skipped) that exists under $ListFrom to the same place
; under $ListTo, creating folders as needed. Goes on past a failure and
; leaves the first failed path in $ListFailed.
Function MoveListed
  Push $0
  Push $1
  Push $2
  StrCpy $ListFailed ""
  ClearErrors
  FileOpen $0 $ListFile r
  IfErrors done
  loop:
    ClearErrors
    FileRead $0 $1
    IfErrors close
    !insertmacro TrimLineEnd $1
    StrCmp $1 "" loop
    StrCpy $2 $1 1 -1
    StrCmp $2 "\" loop
    IfFileExists "$ListFrom\$1" 0 loop
    ${GetParent} "$ListTo\$1" $2
    CreateDirectory $2
    ClearErrors
    Rename "$ListFrom\$1" "$ListTo\$1"
    IfErrors 0 loop
    StrCmp $ListFailed "" 0 loop
    StrCpy $ListFailed "$ListFrom\$1"
    Goto loop
  close:
  FileClose $0
  done:
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Removes the folders of the list $ListFile under $ListTo that are empty
; (the list has them deepest first).
Function RemoveListedFolders
  Push $0
  Push $1
  Push $2
  ClearErrors
  FileOpen $0 $ListFile r
  IfErrors done
  loop:
    ClearErrors
    FileRead $0 $1
    IfErrors close
    !insertmacro TrimLineEnd $1
    StrCpy $2 $1 1 -1
    StrCmp $2 "\" 0 loop
    StrCpy $1 $1 -1
    RMDir "$ListTo\$1"
    Goto loop
  close:
  FileClose $0
  done:
  ClearErrors
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; A leftover staging or backup folder of an interrupted run is removed, but
; only when it carries this installer's marker; anything else is not ours.
!macro RemoveLeftover DIR
  ${If} ${FileExists} "${DIR}\*.*"
    ${IfNot} ${FileExists} "${DIR}\${MARKER}"
      !insertmacro Fail "Mappen ${DIR} finns redan och hör inte till installationen. Flytta eller ta bort den och försök igen."
    ${EndIf}
    RMDir /r "${DIR}"
    ${If} ${FileExists} "${DIR}\*.*"
      !insertmacro Fail "Mappen ${DIR} från en tidigare avbruten installation kunde inte tas bort. Ta bort den och försök igen."
    ${EndIf}
  ${EndIf}
!macroend

; Puts back the previous installation after a failed swap: when the new
; files were being moved in ($Phase 2) they go back to the staging folder,
; then the previous ones return from the backup. Leaves the backup in place
; (and says so) if that fails.
Function RollBack
  StrCpy $R8 ""
  ${If} $Phase == 2
    StrCpy $ListFile "$PLUGINSDIR\new.lst"
    StrCpy $ListFrom $INSTDIR
    StrCpy $ListTo $Stage
    Call MoveListed
    StrCpy $R8 $ListFailed
  ${EndIf}
  StrCpy $ListFrom $Backup
  StrCpy $ListTo $INSTDIR
  ${If} ${FileExists} "$PLUGINSDIR\old.lst"
    StrCpy $ListFile "$PLUGINSDIR\old.lst"
    Call MoveListed
    StrCmp $R8 "" 0 +2
    StrCpy $R8 $ListFailed
  ${EndIf}
  StrCpy $ListFile "$PLUGINSDIR\new.lst"
  Call MoveListed
  StrCmp $R8 "" 0 +2
  StrCpy $R8 $ListFailed
  ${If} $R8 != ""
    DetailPrint "Den tidigare installationens filer finns kvar i $Backup."
    MessageBox MB_OK|MB_ICONSTOP "Den tidigare installationen kunde inte återställas helt ($R8). Dess filer finns kvar i mappen $Backup." /SD IDOK
    Return
  ${EndIf}
  RMDir /r $Backup
  ${If} $FreshTarget == 1
    StrCpy $ListFile "$PLUGINSDIR\new.lst"
    StrCpy $ListTo $INSTDIR
    Call RemoveListedFolders
    RMDir $INSTDIR
  ${EndIf}
  RMDir /r $Stage
FunctionEnd

Function .onInit
  ; The program's Node runtime and its window toolkit run on Windows 10 and
  ; later only (Node ends at once with status 216 on an older Windows).
  ${IfNot} ${AtLeastWin10}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} kräver Windows 10 eller senare. Den här datorn har en äldre version av Windows, så ${PRODUCT} installeras inte. Ingenting har ändrats." /SD IDOK
    SetErrorLevel 4
    Abort
  ${EndIf}
  ReadRegStr $OldVersion HKCU "${UNINST_KEY}" "DisplayVersion"
  ReadRegStr $OldDir HKCU "${UNINST_KEY}" "InstallLocation"
  ; A key whose program is gone (the folder deleted by hand) is no installation.
  ${If} $OldDir == ""
  ${OrIfNot} ${FileExists} "$OldDir\recorder-app.exe"
    StrCpy $OldVersion ""
    StrCpy $OldDir ""
  ${EndIf}
  ${If} $OldVersion != ""
    ${VersionCompare} $OldVersion "${VERSION}" $0
    ${If} $0 == 1
      MessageBox MB_OK|MB_ICONSTOP "En nyare version av ${PRODUCT} ($OldVersion) är redan installerad. Version ${VERSION} installeras inte; den installerade versionen lämnas orörd." /SD IDOK
      SetErrorLevel 3
      Abort
    ${EndIf}
  ${EndIf}
FunctionEnd

; A failure during the installation: nothing of the new version stays behind.
Function .onInstFailed
  ; The working folder may be inside the staging folder, which then could not go.
  SetOutPath $TEMP
  ${If} $Stage != ""
  ${AndIf} ${FileExists} "$Stage\${MARKER}"
    ${If} $Phase != 0
      Call RollBack
    ${Else}
      RMDir /r $Stage
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SecMain
  SectionIn RO

  ${GetParent} $INSTDIR $0
  ${If} $0 == ""
    !insertmacro Fail "Välj en mapp att installera i, inte en hel enhet ($INSTDIR)."
  ${EndIf}
  ${If} $OldDir != ""
  ${AndIf} $OldDir != $INSTDIR
    !insertmacro Fail "${PRODUCT} är redan installerat i mappen $OldDir. Installera i samma mapp, eller avinstallera först."
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\*.*"
    StrCpy $FreshTarget 0
  ${Else}
    StrCpy $FreshTarget 1
  ${EndIf}

  ; A running program keeps its files: stop before anything changes.
  ${If} ${FileExists} "$INSTDIR\recorder-app.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\recorder-app.exe" a
    ${If} ${Errors}
      !insertmacro Fail "${PRODUCT} körs eller går inte att ändra ($INSTDIR\recorder-app.exe). Avsluta programmet och försök igen."
    ${EndIf}
    FileClose $0
  ${EndIf}
  ; The local library's service, which the window starts and ends with itself.
  ${If} ${FileExists} "$INSTDIR\vantor-account-service.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\vantor-account-service.exe" a
    ${If} ${Errors}
      !insertmacro Fail "${PRODUCT} körs eller går inte att ändra ($INSTDIR\vantor-account-service.exe). Avsluta programmet och försök igen."
    ${EndIf}
    FileClose $0
  ${EndIf}

  StrCpy $Phase 0
  StrCpy $Stage "$INSTDIR.installing"
  StrCpy $Backup "$INSTDIR.previous"
  !insertmacro RemoveLeftover $Stage
  !insertmacro RemoveLeftover $Backup

  ; The lists the swap works from, kept apart from the files they name: this
  ; version's, and the installed version's own.
  InitPluginsDir
  SetOutPath $PLUGINSDIR
  File "/oname=new.lst" "${LIST_DIR}/${LIST_NAME}"
  ${If} ${FileExists} "$INSTDIR\${LIST_NAME}"
    CopyFiles /SILENT "$INSTDIR\${LIST_NAME}" "$PLUGINSDIR\old.lst"
  ${EndIf}

  ; Unpack everything into the staging folder.
  ${GetParent} $INSTDIR $2
  ClearErrors
  CreateDirectory $Stage
  FileOpen $0 "$Stage\${MARKER}" w
  ${If} ${Errors}
    StrCpy $Stage ""
    !insertmacro Fail "Det går inte att skriva i mappen $2. Välj en mapp som du har skrivrätt till. Ingenting har ändrats."
  ${EndIf}
  FileClose $0
  DetailPrint "Packar upp ${PRODUCT} ${VERSION} i $Stage"
  !insertmacro VR_EXTRACT $Stage
  SetOutPath $Stage
  File "${LIST_DIR}/${LIST_NAME}"
  ClearErrors
  WriteUninstaller "$Stage\Uninstall.exe"
  ${If} ${Errors}
    !insertmacro Fail "Avinstallationsprogrammet kunde inte skrivas i $Stage. Ingenting har ändrats."
  ${EndIf}
  SetOutPath $PLUGINSDIR

  ; Move the previous version's files (its own list, and anything in the way
  ; of a new file) aside, then the new ones in.
  DetailPrint "Ersätter programfilerna i $INSTDIR"
  ClearErrors
  CreateDirectory $Backup
  FileOpen $0 "$Backup\${MARKER}" w
  ${If} ${Errors}
    RMDir /r $Stage
    StrCpy $Stage ""
    !insertmacro Fail "Det går inte att skriva i mappen $2. Välj en mapp som du har skrivrätt till. Ingenting har ändrats."
  ${EndIf}
  FileClose $0
  StrCpy $Phase 1
  StrCpy $ListFrom $INSTDIR
  StrCpy $ListTo $Backup
  StrCpy $1 ""
  ${If} ${FileExists} "$PLUGINSDIR\old.lst"
    StrCpy $ListFile "$PLUGINSDIR\old.lst"
    Call MoveListed
    StrCpy $1 $ListFailed
  ${EndIf}
  StrCpy $ListFile "$PLUGINSDIR\new.lst"
  Call MoveListed
  StrCmp $1 "" 0 +2
  StrCpy $1 $ListFailed
  ${If} $1 != ""
    Call RollBack
    StrCpy $Stage ""
    !insertmacro Fail "Filen $1 kunde inte ersättas (den används, eller mappen är skrivskyddad). Den tidigare installationen är orörd."
  ${EndIf}
  StrCpy $Phase 2
  CreateDirectory $INSTDIR
  StrCpy $ListFile "$PLUGINSDIR\new.lst"
  StrCpy $ListFrom $Stage
  StrCpy $ListTo $INSTDIR
  Call MoveListed
  ${If} $ListFailed != ""
  ${OrIfNot} ${FileExists} "$INSTDIR\recorder-app.exe"
    StrCpy $1 $ListFailed
    Call RollBack
    StrCpy $Stage ""
    !insertmacro Fail "Filerna kunde inte flyttas till $INSTDIR ($1): mappen är skrivskyddad eller full. Den tidigare installationen har återställts."
  ${EndIf}

  ; Done: the previous version's files and its emptied folders go.
  ${If} ${FileExists} "$PLUGINSDIR\old.lst"
    StrCpy $ListFile "$PLUGINSDIR\old.lst"
    StrCpy $ListTo $INSTDIR
    Call RemoveListedFolders
  ${EndIf}
  RMDir /r $Backup
  RMDir /r $Stage
  StrCpy $Stage ""

  SetOutPath $INSTDIR
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\recorder-app.exe" "" "$INSTDIR\favicon.ico" 0 SW_SHOWNORMAL "" "Spela in ett Zwift-lopp"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Vantor"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\favicon.ico"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" ${VR_SIZE_KB}
SectionEnd

Section "Uninstall"
  ${If} ${FileExists} "$INSTDIR\recorder-app.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\recorder-app.exe" a
    ${If} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} körs. Avsluta programmet och försök igen." /SD IDOK
      SetErrorLevel 2
      Abort
    ${EndIf}
    FileClose $0
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\vantor-account-service.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\vantor-account-service.exe" a
    ${If} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} körs. Avsluta programmet och försök igen." /SD IDOK
      SetErrorLevel 2
      Abort
    ${EndIf}
    FileClose $0
  ${EndIf}
  ; Exactly the files this version installed, then its folders when empty.
  !insertmacro VR_REMOVE $INSTDIR
  Delete "$INSTDIR\${LIST_NAME}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir $INSTDIR
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
