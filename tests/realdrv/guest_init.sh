#!/bin/busybox sh
# /init of the real-driver stage's guest: mounts what the tools need, loads
# the modules of the 9p share and the USB-serial path, runs the cases the
# host put into the share (/mnt/cases.sh, with its log in /mnt/guest.log)
# and powers the machine off. The kernel console is the host's log of this.
/bin/busybox mkdir -p /proc /sys /dev /tmp /mnt /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

finish() {
  sync
  poweroff -f
}

for m in $(cat /modules/order); do
  insmod "/modules/$m.ko" || echo "guest: insmod $m failed"
done
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /mnt; then
  echo "guest: the 9p share did not mount"
  finish
fi
if [ -f /mnt/cases.sh ]; then
  sh /mnt/cases.sh >/mnt/guest.log 2>&1
  echo "guest: cases ended with $?"
else
  echo "guest: no /mnt/cases.sh in the share"
fi
dmesg >/mnt/dmesg.log 2>&1
finish
