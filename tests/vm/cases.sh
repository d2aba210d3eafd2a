# The kernel cases, sourced by the initramfs's /init. layout_NAME mounts a
# boot's hierarchies; case_NAME (the case's name with "_" for "-") builds
# its groups and ends with vm-gate, which joins them, enters the case's
# namespaces and runs the program, all 6172 online CPUs before quotas. Its
# first operand is the case's directory, where vm-gate leaves the texts.
#
# Each case is written here alone: the line "#: NAME LAYOUT OUTCOME: TEXT"
# above its function names the boot it runs in (v2 or v1), the line the
# program must print (ready or licence) and what its layout shows. CMake
# makes a test of each (tests/vm/CMakeLists.txt), and the README's table of
# cases is these lines (tests/vm/cases-table checks it).
#
# Each case's own group holds the quota under test; the groups above it hold
# one that would give the other outcome, so reading the wrong directory, or
# none, changes the line the program prints. In CPUs, with a period of
# 100000: 617100001 rounds up to the gate, 617100000 stays one below it.
ceil="617100001 100000"
exact="617200000 100000"
below="617100000 100000"
one="100000 100000"
cg=/sys/fs/cgroup
# As systemd mounts them, in a shared tree: the kernel's lines then carry
# the optional "shared:N" field as well.
flags=nosuid,nodev,noexec

# cgroup2 alone at /sys/fs/cgroup (the kernel booted with cgroup_no_v1=all),
# the cpu controller passed on from its root.
layout_v2() {
  mount --make-rshared /
  mount -t cgroup2 -o $flags,nsdelegate,memory_recursiveprot cgroup2 $cg
  echo +cpu >$cg/cgroup.subtree_control
}

# What a systemd host of the hybrid kind shows: v1 hierarchies, cpu with
# cpuacct among them, in a tmpfs at /sys/fs/cgroup, and cgroup2 beside them
# at unified, which then has no cpu controller to offer.
layout_v1() {
  mount --make-rshared /
  mount -t tmpfs -o $flags,mode=755 tmpfs $cg
  mkdir $cg/unified $cg/systemd $cg/cpu,cpuacct $cg/memory
  mount -t cgroup2 -o $flags,nsdelegate cgroup2 $cg/unified
  mount -t cgroup -o $flags,none,name=systemd cgroup $cg/systemd
  mount -t cgroup -o $flags,cpu,cpuacct cgroup $cg/cpu,cpuacct
  mount -t cgroup -o $flags,memory cgroup $cg/memory
}

# v2_group PATH [CPU.MAX]: the cgroup2 group PATH, its parent passing the
# cpu controller on, with that cpu.max.
v2_group() {
  mkdir $cg$1
  echo +cpu >"$(dirname $cg$1)/cgroup.subtree_control"
  if [ -n "$2" ]; then echo "$2" >$cg$1/cpu.max; fi
}

# v1_group PATH QUOTA PERIOD: the group PATH of the cpu,cpuacct hierarchy,
# the period first, as the quota is checked against the parent's share.
v1_group() {
  mkdir $cg/cpu,cpuacct$1
  echo "$3" >$cg/cpu,cpuacct$1/cpu.cfs_period_us
  echo "$2" >$cg/cpu,cpuacct$1/cpu.cfs_quota_us
}

run_gate() { vm-gate "$@" run "$dir/texts" /bin/race-start; }

#: v2-own-group-ceil v2 ready: the process's own group, a quota that rounds up to the gate
case_v2_own_group_ceil() {
  dir=$1
  v2_group /ceil "$one"
  v2_group /ceil/job "$ceil"
  run_gate join $cg/ceil/job
}

#: v2-own-group-exact v2 ready: the own group, a quota of exactly the gate
case_v2_own_group_exact() {
  dir=$1
  v2_group /exact "$one"
  v2_group /exact/job "$exact"
  run_gate join $cg/exact/job
}

#: v2-own-group-one-below v2 licence: the own group, a quota of one CPU below the gate
case_v2_own_group_one_below() {
  dir=$1
  v2_group /below "$exact"
  v2_group /below/job "$below"
  run_gate join $cg/below/job
}

#: v2-own-group-max v2 ready: the own group, `max`
case_v2_own_group_max() {
  dir=$1
  v2_group /max
  v2_group /max/job "max 100000"
  run_gate join $cg/max/job
}

# Only the parent is limited; the own group's "max" is what counts.
#: v2-parent-only v2 ready: a quota on the parent alone; the own group's `max` counts
case_v2_parent_only() {
  dir=$1
  v2_group /parent "$one"
  v2_group /parent/job "max 100000"
  run_gate join $cg/parent/job
}

#: v2-three-deep v2 licence: the group three levels down
case_v2_three_deep() {
  dir=$1
  v2_group /deep "$exact"
  v2_group /deep/er "$exact"
  v2_group /deep/er/est "$below"
  run_gate join $cg/deep/er/est
}

# The cgroup namespace starts at the limited group, under the mount made
# before it: the kernel shows the group as "/" and the mount's root as a
# climb above it, so the group's directory cannot be named and no quota
# applies.
#: v2-cgroupns-mount-before v2 ready: a cgroup namespace made in the limited group, the cgroup2 mount made before it: the mount's root shows as `/../..`, no quota applies
case_v2_cgroupns_mount_before() {
  dir=$1
  v2_group /nsb "$one"
  v2_group /nsb/job "$below"
  run_gate join $cg/nsb/job cgroupns
}

# As a container runtime with a private cgroup namespace but the host's
# hierarchy shows it: the mount, made before the namespace, starts at the
# parent, whose quota is not the group's.
#: v2-cgroupns-parent-mount-before v2 ready: the same with the parent's directory bound over `/sys/fs/cgroup` first: its quota is not the group's
case_v2_cgroupns_parent_mount_before() {
  dir=$1
  v2_group /nsp "$one"
  v2_group /nsp/job "$below"
  run_gate join $cg/nsp/job mountns bind $cg/nsp $cg cgroupns
}

# The namespace made four levels down, then the process moved to a group
# at the top by a process outside it: the kernel shows both the group and
# the mount's root climbing above the namespace, by the same steps.
#: v2-cgroupns-group-above v2 licence: the namespace made four levels down, then the process moved to a group at the top from outside it: group and mount root both climb above the namespace (`/../../../../above`, `/../../../..`)
case_v2_cgroupns_group_above() {
  dir=$1
  v2_group /na "$exact"
  v2_group /na/me "$exact"
  v2_group /na/me/sp "$exact"
  v2_group /na/me/sp/ace "$exact"
  v2_group /above "$below"
  run_gate join $cg/na/me/sp/ace cgroupns-moved $cg/above
}

# cgroup2 mounted again inside the namespace: its root is the group.
#: v2-cgroupns-mount-inside v2 licence: cgroup2 mounted again inside the namespace
case_v2_cgroupns_mount_inside() {
  dir=$1
  v2_group /nsi "$exact"
  v2_group /nsi/job "$below"
  run_gate join $cg/nsi/job cgroupns mountns umount $cg cgroup2 $cg
}

# The group's directory bound over /sys/fs/cgroup, as container runtimes
# without a cgroup namespace show it.
#: v2-bound-group v2 licence: the group's directory bound over `/sys/fs/cgroup` in a private mount namespace, as container runtimes show it
case_v2_bound_group() {
  dir=$1
  v2_group /ctr "$exact"
  v2_group /ctr/job "$below"
  run_gate join $cg/ctr/job mountns bind $cg/ctr/job $cg
}

# v1 alone: the cgroup2 mount taken away in a private mount namespace. v1
# refuses a group more CPU time than its parent, so the parent cannot hold
# the other outcome here; a period of 200000 instead makes a count that
# assumed the usual 100000 open the gate.
#: v1-cpu-cpuacct v1 licence: v1 alone (the cgroup2 mount taken away), a period of 200000
case_v1_cpu_cpuacct() {
  dir=$1
  v1_group /v1 1234400000 200000
  v1_group /v1/job 1234200000 200000
  run_gate join $cg/cpu,cpuacct/v1/job mountns umount $cg/unified
}

#: v1-cpu-cpuacct-ceil v1 ready: the same, a quota that rounds up to the gate
case_v1_cpu_cpuacct_ceil() {
  dir=$1
  v1_group /v1c -1 100000
  v1_group /v1c/job 1234200001 200000
  run_gate join $cg/cpu,cpuacct/v1c/job mountns umount $cg/unified
}

# The process's cgroup2 group has no cpu.max to offer; the v1 group's quota
# is the one.
#: hybrid-v1-cpu v1 licence: v1 `cpu,cpuacct` beside cgroup2, which has no `cpu` controller
case_hybrid_v1_cpu() {
  dir=$1
  v1_group /hy 617200000 100000
  v1_group /hy/job 617100000 100000
  mkdir -p $cg/unified/hy/job
  run_gate join $cg/cpu,cpuacct/hy/job join $cg/unified/hy/job
}

# The tests of the executable $1 in 64 processes at once, each running its
# share of them (GoogleTest's sharding), so that none waits long for the
# others: the end-to-end tests spend their time in the program's pauses.
# Their reports follow one another; the status is 1 when any failed.
tests_side_by_side() {
  out=/tmp/shards.$$
  shards=64
  i=0
  while [ $i -lt $shards ]; do
    (
      GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$1" >$out.$i 2>&1 </dev/null
      echo $? >$out.$i.status
    ) &
    i=$((i + 1))
  done
  wait
  status=0
  i=0
  while [ $i -lt $shards ]; do
    cat $out.$i
    [ "$(cat $out.$i.status)" = 0 ] || status=1
    i=$((i + 1))
  done
  return $status
}
