#!/bin/sh
# A stand-in for `codex exec --experimental-json`: records its arguments and standard input in
# the files named by CODEX_FAKE_ARGS and CODEX_FAKE_STDIN, then behaves as CODEX_FAKE_MODE says:
#   ok    four event lines of a turn (snake_case spellings, as exec mode writes them)
#   fail  two lines on standard error and exit status 2
#   hang  one event line, then nothing for a long time (its pid in CODEX_FAKE_ARGS.pid)
#   noisy 1000 event lines and 20000 numbered lines (about 500 KB) on standard error, then
#         exit status 3
printf '%s\n' "$@" > "$CODEX_FAKE_ARGS"
cat > "$CODEX_FAKE_STDIN"
case "$CODEX_FAKE_MODE" in
  ok)
    echo '{"type":"thread.started","thread_id":"t9"}'
    echo '{"type":"turn.started"}'
    echo '{"type":"item.completed","item":{"id":"a","type":"agent_message","text":"hi"}}'
    printf '%s' '{"type":"turn.completed","usage":{"inputTokens":1}}'
    ;;
  fail)
    echo one >&2
    echo two >&2
    exit 2
    ;;
  noisy)
    seq 1 1000 | sed 's/.*/{"type":"turn.started"}/'
    seq 1 20000 | sed 's/.*/standard error line & of a noisy stand-in/' >&2
    exit 3
    ;;
  hang)
    echo $$ > "$CODEX_FAKE_ARGS.pid"
    echo '{"type":"turn.started"}'
    exec sleep 120
    ;;
esac
