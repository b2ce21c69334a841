# Reference hand-off for the station on Linux, where it runs as /bin/sh send.bat
# in the station's working folder: keeps a copy of every VPD.TXT handed off in
# handed-off/ and turns that copy into one IPMI FRU image per board in fru/,
# for any EEPROM writer to program (docs/fru.md). A plant replaces this file
# with its own send.bat.
# The station neither waits for this script nor shows what it prints, so a
# hand-off leaves tessel-fru's reasons or warnings beside its copy, in .errors.
fru=${TESSEL_FRU:-tessel-fru}
mkdir -p handed-off || exit 1
# Unique even for scans handed off in the same nanosecond.
copy="handed-off/VPD-$(date +%Y%m%d-%H%M%S-%N)-$$.TXT"
# The station names this run's own copy of its scan's VPD.TXT in TESSEL_VPD:
# by the time this runs, VPD.TXT may already be the next scan's. Run by hand,
# it takes VPD.TXT.
cp "${TESSEL_VPD:-VPD.TXT}" "$copy" || exit 1
if ! command -v "$fru" >/dev/null 2>&1; then
    echo "send.bat: $fru not found: install tessel-fru or set TESSEL_FRU to its path" |
        tee "$copy.errors" >&2
    exit 127
fi
"$fru" --out fru "$copy" 2>"$copy.errors"
status=$?
[ -s "$copy.errors" ] || rm -f "$copy.errors"
[ $status -eq 0 ] && exit 0
cat "$copy.errors" >&2
exit $status
