#!/bin/bash
# The stand-in agent command-line tool: reads the prompt on standard input and answers on standard
# output. Knobs are the AGENT_STANDIN_* variables described in llm_server.h.
if [ -n "$AGENT_STANDIN_RECORD" ]; then
  cat > "$AGENT_STANDIN_RECORD.stdin"
  env -0 > "$AGENT_STANDIN_RECORD.env"
  prompt=$(cat "$AGENT_STANDIN_RECORD.stdin")
else
  prompt=$(cat)
fi
if [ -n "$AGENT_STANDIN_STDERR" ]; then printf '%s\n' "$AGENT_STANDIN_STDERR" >&2; fi
if [ -n "$AGENT_STANDIN_GRANDCHILD" ]; then
  sleep 60 &
  echo $! > "$AGENT_STANDIN_GRANDCHILD"
fi
if [ -n "$AGENT_STANDIN_SLEEP" ]; then sleep "$AGENT_STANDIN_SLEEP"; fi
if [ -n "$AGENT_STANDIN_RULES" ]; then
  # marker|needle|reply: the first rule whose marker and needle the prompt both hold answers.
  while IFS='|' read -r marker needle reply; do
    case "$prompt" in *"$marker"*) ;; *) continue ;; esac
    case "$prompt" in *"$needle"*)
      printf '%b' "$reply"
      exit "${AGENT_STANDIN_EXIT:-0}"
      ;;
    esac
  done < "$AGENT_STANDIN_RULES"
fi
printf '%s' "${AGENT_STANDIN_OUT-cli answer}"
exit "${AGENT_STANDIN_EXIT:-0}"
