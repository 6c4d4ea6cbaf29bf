#!/bin/sh
# Runs a Windows program under Wine, in the prefix of the user it runs as: Wine refuses a
# prefix that another user owns. HEIC2JPEG_WINEPREFIX_OTHER names the prefix for a user other
# than the owner of WINEPREFIX.
if [ -n "${HEIC2JPEG_WINEPREFIX_OTHER:-}" ] && [ "$(stat -c %u "$WINEPREFIX")" != "$(id -u)" ]; then
  WINEPREFIX=$HEIC2JPEG_WINEPREFIX_OTHER
  export WINEPREFIX
fi
exec wine "$@"
