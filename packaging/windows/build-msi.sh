#!/usr/bin/env bash
# build-msi.sh VERSION STAGE OUT: the installer of VERSION, from brastow-agent.wxs
# and the files in the folder STAGE (brastow-agent.exe, brastow-scan.exe,
# brastow-features.exe, brastow-unpack.exe, README.md, LICENSE.txt,
# THIRD-PARTY-NOTICES.txt, and
# brastow-installer-check.exe, which is not installed), written to OUT.
# wixl takes only part of WiX, so what it cannot express is added to its
# output with msibuild, as rows of the installer's own tables:
#  - the user's PATH gains the installation folder at its end (WiX's
#    <Environment Action="set" Part="last" Permanent="no">), and loses it again
#    at uninstall;
#  - the major upgrade also replaces an installation of the same version
#    (WiX's AllowSameVersionUpgrades), so that a rebuilt installer of one
#    version, run over another build of it, still leaves one installation.
set -euo pipefail
version=$1 stage=$(realpath "$2") out=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
cp "$here/brastow-agent.wxs" "$here/brastow-agent.ico" "$stage/"
tmp=$out.part
rm -f "$tmp"
# wixl finds the files by names relative to the folder it runs in.
(cd "$stage" && wixl -a x64 -D Version="$version" -o "$tmp" brastow-agent.wxs)
printf '%s\n' $'Environment\tName\tValue\tComponent_' $'s72\tl255\tL255\ts72' $'Environment\tEnvironment' \
  $'PathEntry\t=-PATH\t[~];[INSTALLDIR]\tUserPath' >"$stage/Environment.idt"
msibuild "$tmp" -i "$stage/Environment.idt"
msibuild "$tmp" -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)"
msibuild "$tmp" -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)"
# The attributes of the upgrade row become 1 (migrate feature states) + 0x200
# (the upper version bound included). They are part of the row's key, which
# an UPDATE cannot change: the table is written again whole.
msiinfo export "$tmp" Upgrade >"$stage/Upgrade.idt"
awk -F '\t' 'BEGIN { OFS = FS } { sub(/\r$/, "") } NR > 3 && $7 == "WIX_UPGRADE_DETECTED" { $5 = 513 } { print }' \
  "$stage/Upgrade.idt" >"$stage/Upgrade.new" && mv "$stage/Upgrade.new" "$stage/Upgrade.idt"
grep -q $'\t513\t\tWIX_UPGRADE_DETECTED' "$stage/Upgrade.idt" || { echo "build-msi: the upgrade row was not found"; exit 1; }
msibuild "$tmp" -i "$stage/Upgrade.idt"
mkdir -p "$stage/Binary"
cp "$stage/brastow-installer-check.exe" "$stage/Binary/CheckStopped.ibd"
printf '%s\n' $'Name\tData' $'s72\tv0' $'Binary\tName' $'CheckStopped\tCheckStopped.ibd' >"$stage/Binary.idt"
# A stream's file is found relative to the folder msibuild runs in.
(cd "$stage" && msibuild "$tmp" -i Binary.idt)
# Type 2: an .exe from the Binary table, its status checked; "[INSTALLDIR]."
# keeps the folder's trailing backslash from escaping the closing quote.
printf '%s\n' $'Action\tType\tSource\tTarget\tExtendedType' $'s72\ti2\tS72\tS255\tI4' $'CustomAction\tAction' \
  $'CheckProgramsStopped\t2\tCheckStopped\t"[INSTALLDIR]." [UILevel]\t' >"$stage/CustomAction.idt"
msibuild "$tmp" -i "$stage/CustomAction.idt"
# In both sequences: the user interface's shows the message before anything
# is done; msiexec /qn runs only the execute sequence.
for at in InstallUISequence:1290 InstallExecuteSequence:1390; do  # before ExecuteAction, before InstallValidate
  msibuild "$tmp" -q "INSERT INTO ${at%:*} (Action, Condition, Sequence) VALUES ('CheckProgramsStopped', 'Installed OR WIX_UPGRADE_DETECTED', ${at#*:})"
done
mv "$tmp" "$out"
