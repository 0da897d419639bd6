#!/bin/bash
# The private machine of the installed agent's end-to-end test. Runs as
# process 1 of its own PID, mount and UTS namespaces (started by
# `unshare --pid --fork --mount --mount-proc --uts`) and ends by becoming
# systemd. Everything systemd and the agent write lands on tmpfs mounts
# that exist only in this namespace; the machine's own /tmp, /run, /var,
# /etc, /opt and kernel settings stay untouched.
#
#   private_systemd.sh STAGE USER [CGROUP_DIR ...]
# STAGE: folder with the programs (shown at /opt/quendo-test); USER: the
# test user to add; CGROUP_DIRs: fresh cgroups this process moves into, so
# systemd's units live below them and not at the machine's cgroup roots.
set -euo pipefail
stage=$1
user=$2
shift 2
for dir in "$@"; do
  echo 0 >"$dir/cgroup.procs" 2>/dev/null || true
done

mount --make-rprivate /
mount -t tmpfs -o mode=0755 quendo-opt /opt
mkdir /opt/quendo-test
mount --bind "$stage" /opt/quendo-test
mount -t tmpfs -o mode=1777 quendo-tmp /tmp
mount -t tmpfs -o mode=0755 quendo-run /run
mount -t tmpfs -o mode=0755 quendo-var /var
mkdir -p /var/lib /var/log /var/cache /var/spool
mkdir -m 1777 /var/tmp
ln -s ../run /var/run
ln -s ../run/lock /var/lock
mount -t tmpfs -o mode=0755 quendo-units /etc/systemd/system
for d in /usr/share/polkit-1/actions /usr/local/share; do
  if [[ -d $d ]]; then mount -t tmpfs -o mode=0755 quendo-share "$d"; fi
done
# Kernel settings and the machine's console are out of reach.
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount --bind /dev/null /dev/console

# The test user, in private copies of the account files.
mkdir -m 0700 /run/quendo-accounts
for f in passwd shadow group; do cp -p "/etc/$f" "/run/quendo-accounts/$f"; done
echo "$user:x:4242:4242:Quendo test:/tmp/$user:/bin/sh" >>/run/quendo-accounts/passwd
echo "$user:!:19000:0:99999:7:::" >>/run/quendo-accounts/shadow
echo "$user:x:4242:" >>/run/quendo-accounts/group
for f in passwd shadow group; do mount --bind "/run/quendo-accounts/$f" "/etc/$f"; done
mkdir -m 0700 "/tmp/$user"
chown 4242:4242 "/tmp/$user"

# Only journald, D-Bus and logind: every unit that would touch the
# hardware, the kernel or files outside these mounts is masked.
for unit in dev-hugepages.mount dev-mqueue.mount kmod-static-nodes.service \
  proc-sys-fs-binfmt_misc.automount sys-fs-fuse-connections.mount sys-kernel-config.mount \
  sys-kernel-debug.mount sys-kernel-tracing.mount systemd-ask-password-console.path \
  systemd-ask-password-wall.path systemd-binfmt.service systemd-firstboot.service \
  systemd-journal-flush.service systemd-machine-id-commit.service systemd-modules-load.service \
  systemd-pcrphase-sysinit.service systemd-pcrphase.service systemd-random-seed.service \
  systemd-repart.service systemd-sysctl.service systemd-sysusers.service \
  systemd-tmpfiles-setup-dev.service systemd-tmpfiles-setup.service \
  systemd-tmpfiles-clean.timer systemd-update-utmp.service systemd-update-utmp-runlevel.service \
  systemd-journald-audit.socket systemd-initctl.socket getty.target getty-static.service \
  ldconfig.service systemd-update-done.service systemd-hwdb-update.service \
  systemd-remount-fs.service systemd-timesyncd.service packagekit-offline-update.service; do
  ln -s /dev/null "/etc/systemd/system/$unit"
done

exec env container=quendo-e2e /lib/systemd/systemd --system --unit=multi-user.target \
  --show-status=false --log-target=journal
