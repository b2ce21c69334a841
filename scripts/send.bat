# Demo hand-off for the station on Linux, where it runs as /bin/sh send.bat:
# keeps a copy of every VPD.TXT handed off in handed-off/.
mkdir -p handed-off && cp VPD.TXT "handed-off/VPD-$(date +%Y%m%d-%H%M%S-%N).TXT"
