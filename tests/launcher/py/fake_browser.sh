#!/bin/sh
# The browser of a fake bundle: it writes its arguments (browser.args, one
# per line) and its environment (browser.env, NUL-separated, as the kernel
# holds it) into $FAKE_RECORD_DIR, then ends as $FAKE_BROWSER_MODE says:
#   exit:N       with status N (default exit:0)
#   wait:FILE    once FILE exists (status 0), or with status 9 after 120 s
#   signal       by SIGTERM
#   exec         execs $FAKE_BROWSER_PROGRAM (firefox-esr) with the arguments
record=${FAKE_RECORD_DIR:-.}
printf '%s\n' "$@" > "$record/browser.args"
cat /proc/$$/environ > "$record/browser.env"
mode=${FAKE_BROWSER_MODE:-exit:0}
case "$mode" in
  exit:*) exit "${mode#exit:}" ;;
  wait:*)
    file=${mode#wait:}
    n=0
    while [ ! -e "$file" ]; do
      n=$((n + 1))
      [ $n -gt 1200 ] && exit 9
      sleep 0.1
    done
    exit 0 ;;
  signal) kill -TERM $$ ;;
  exec) exec "$FAKE_BROWSER_PROGRAM" "$@" ;;
esac
exit 0
