#!/usr/bin/env bash
# Drives pellix-cli's bash completion as bash does: COMP_LINE, COMP_POINT and
# the words split at blanks and at the word-break characters (':' among them),
# then checks the candidates, against a fixture of serial devices.
# Usage: completion_test.sh COMPLETION_FILE PELLIX_CLI
set -uo pipefail
completion=$1 cli=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$completion"
_pellix_cli_dev=$work/dev
mkdir -p "$work/dev/serial/by-id" "$work/files"
touch "$work/dev/ttyS3" "$work/dev/ttyUSB0" "$work/dev/ttyACM1" "$work/dev/tty0" "$work/dev/sda" \
  "$work/dev/serial/by-id/usb-FTDI_FT232R-if00-port0" "$work/files/report.txt"
compopt() { :; }  # only works inside a real completion
failures=0

# complete LINE: what completing at the end of LINE offers, one per line, sorted.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  COMP_WORDS=()
  local word="" c i
  for ((i = 0; i < ${#COMP_LINE}; i++)); do
    c=${COMP_LINE:i:1}
    if [[ $c == [[:space:]] ]]; then
      [ -n "$word" ] && COMP_WORDS+=("$word")
      word=""
    elif [[ $COMP_WORDBREAKS == *"$c"* ]]; then
      [ -n "$word" ] && COMP_WORDS+=("$word")
      COMP_WORDS+=("$c")
      word=""
    else
      word+=$c
    fi
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _pellix_cli pellix-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | grep -v '^$'
}

expect() {
  local line=$1 want
  want=$(printf '%s\n' "${@:2}" | sort | grep -v '^$')
  local got
  got=$(complete_line "$line")
  if [ "$got" != "$want" ]; then
    echo "FAILED: '$line'"
    echo "  want: $(echo $want)"
    echo "  got:  $(echo $got)"
    failures=$((failures + 1))
  fi
}

d=$work/dev
expect "pellix-cli " send receive script render modem-server --help --version
expect "pellix-cli re" receive render
expect "pellix-cli send -p " xmodem xmodemcrc xmodem1k xmodem1kg ymodem ymodemg zmodem kermit bplus ascii
expect "pellix-cli receive --protocol ymo" ymodem ymodemg
expect "pellix-cli send --line " tcp: listen: serial: COM1 COM2 COM3 COM4 stdio exec: modem:virtual
expect "pellix-cli receive -l se" serial:
# After the colon bash completes only the part behind it.
expect "pellix-cli send --line serial:" "$d/ttyS3" "$d/ttyUSB0" "$d/ttyACM1" "$d/serial/by-id/usb-FTDI_FT232R-if00-port0"
expect "pellix-cli send --line serial:$d/ttyU" "$d/ttyUSB0"
expect "pellix-cli send --line serial:$d/ttyUSB0,115" "$d/ttyUSB0,115200"
expect "pellix-cli script --line modem:" virtual virtual,listen=
expect "pellix-cli send --line exec:bas" $(compgen -c -- bas | sort -u)
expect "pellix-cli receive --existing c" clobber
expect "pellix-cli render -e vt" vt52 vt100
expect "pellix-cli send --cr " keep strip crlf
expect "pellix-cli receive --ex" --existing
expect "pellix-cli send --ex"                          # --existing is receive's alone
expect "pellix-cli modem-server --li" --line --listen
expect "pellix-cli modem-server x"                     # no files to name
expect "pellix-cli send -p zmodem --line tcp:h:23 $work/files/re" "$work/files/report.txt"
expect "pellix-cli receive -d $work/fi" "$work/files"
expect "pellix-cli send --dial "

# Every option a command's --help names is completed for it; send and receive
# also take the modem options of the general help.
modem=$("$cli" --help | sed -n '/^Modem options/,/^$/p' | grep -o -- '--[a-z0-9][a-z0-9-]*')
for cmd in send receive script render modem-server; do
  offered=$(complete_line "pellix-cli $cmd -")
  documented=$("$cli" "$cmd" --help | grep -oE -- '(^|[][ (|,/])--?[a-z][a-z0-9-]*' | sed 's/^[^-]*//')
  [[ $cmd == send || $cmd == receive ]] && documented+=$'\n'$modem
  for opt in $(sort -u <<<"$documented"); do
    if ! grep -qx -- "$opt" <<<"$offered"; then
      echo "FAILED: $cmd --help names $opt, completion does not offer it"
      failures=$((failures + 1))
    fi
  done
done

[ $failures -eq 0 ] || exit 1
echo "completion: all cases passed"
