# The console protocol of the kernel cases, sourced by the machines' /init
# (busybox sh), by boot and by check: what the machine reports reaches this
# side as lines of the serial console, each tagged "@@vm KIND", among the
# kernel's own. The kinds:
#   init TEXT, done TEXT    the machine's run starts, and ends
#   begin NAME, end NAME    around one case's report, which holds:
#     status N              its exit status
#     stdout-bytes N        the size of its standard output
#     stdout LINE           a line of it, but for the hidden message, shown
#     message SIZE SHA256   by its size and digest, never in the clear
#     stderr LINE           a line of its standard error
#     cgroup LINE           a line of the kernel's /proc/self/cgroup
#     mountinfo LINE        a cgroup line of /proc/self/mountinfo
#   skip REASON             (written by boot) nothing ran, and why
# POSIX sh, so that both sides read the same definitions.

vm_tag="@@vm"

# vm_say KIND [TEXT]: one line of the protocol.
vm_say() {
  kind=$1
  shift
  printf '%s %s %s\n' "$vm_tag" "$kind" "$*"
}

# vm_tag_lines KIND: every line of standard input as a KIND line (KIND
# empty: the lines name their kind themselves).
vm_tag_lines() {
  if [ -n "$1" ]; then
    sed "s/^/$vm_tag $1 /"
  else
    sed "s/^/$vm_tag /"
  fi
}

# vm_report CONSOLE NAME: the lines of case NAME's report, begin and end
# included.
vm_report() {
  sed -n "/^$vm_tag begin $2 *\$/,/^$vm_tag end $2 *\$/p" "$1"
}

# vm_field KIND: the texts of the KIND lines of the report on standard input.
vm_field() {
  sed -n "s/^$vm_tag $1 //p"
}

# vm_skip_reason CONSOLE: the reason a boot gave for running nothing.
vm_skip_reason() {
  sed -n "s/^$vm_tag skip //p" "$1"
}

# vm_finished CONSOLE: whether the machine reached the end of its run.
vm_finished() {
  grep -q "^$vm_tag done" "$1"
}
