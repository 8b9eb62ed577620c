#!/bin/sh
# Stand-in for macOS dscacheutil: records each run, so tests can see that the cache was flushed,
# and exits with the code in dscacheutil.exit when that file exists (to make a flush fail).
# Runs with an empty environment, so it uses shell built-ins only.
state=/run/osmira-sandbox
echo "dscacheutil $*" >> "$state/dscacheutil.log"
if [ -f "$state/dscacheutil.exit" ]; then
    read -r code < "$state/dscacheutil.exit"
    exit "${code:-1}"
fi
exit 0
