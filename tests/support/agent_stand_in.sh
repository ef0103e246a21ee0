#!/bin/bash
# The stand-in agent command-line tool: reads the prompt on standard input and answers on standard
# output. Knobs are the AGENT_STANDIN_* variables described in llm_server.h.
if [ -n "$AGENT_STANDIN_RECORD" ]; then
  cat > "$AGENT_STANDIN_RECORD.stdin"
  env -0 > "$AGENT_STANDIN_RECORD.env"
else
  cat > /dev/null
fi
if [ -n "$AGENT_STANDIN_STDERR" ]; then printf '%s\n' "$AGENT_STANDIN_STDERR" >&2; fi
if [ -n "$AGENT_STANDIN_GRANDCHILD" ]; then
  sleep 60 &
  echo $! > "$AGENT_STANDIN_GRANDCHILD"
fi
if [ -n "$AGENT_STANDIN_SLEEP" ]; then sleep "$AGENT_STANDIN_SLEEP"; fi
printf '%s' "${AGENT_STANDIN_OUT-cli answer}"
exit "${AGENT_STANDIN_EXIT:-0}"
