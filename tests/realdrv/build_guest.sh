#!/usr/bin/env bash
# Builds the guest of the real-driver stage into DIR (kept there as a cache):
#   DIR/vmlinux     the kernel of Debian's current linux-image-amd64, taken
#                   out of its compressed image: QEMU starts it at its PVH
#                   entry, which spares the guest the decompression (slow
#                   under TCG: a third of the boot)
#   DIR/initrd.gz   busybox (static) as the userland, the kernel modules the
#                   stage needs (virtio 9p share, xHCI, usbserial, ftdi_sio)
#                   and guest_init.sh as /init
# The kernel package is fetched with apt-get download; the image is rebuilt
# only when the kernel version, busybox or guest_init.sh changed.
#
#   tests/realdrv/build_guest.sh build/realdrv/realdrv-guest
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: build_guest.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Modules the guest loads, in an order that satisfies their dependencies
# (completed below from each module's own list).
wanted="virtio_pci 9pnet_virtio 9p xhci-pci ftdi_sio"

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
package=$(kernel_package)
if [ -z "$package" ]; then
  echo "package lists have no linux-image-amd64; running apt-get update"
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq; else sudo apt-get update -qq; fi
  package=$(kernel_package)
fi
if [ -z "$package" ]; then
  echo "build_guest.sh: apt-cache names no kernel package for linux-image-amd64" >&2
  exit 1
fi

stamp="$package $(sha256sum "$here/guest_init.sh" "$0" /bin/busybox | sha256sum | cut -c1-16)"
if [ -s "$dir/vmlinux" ] && [ -s "$dir/initrd.gz" ] && [ "$(cat "$dir/stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "guest image in $dir is current ($package)"
  exit 0
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "fetching $package"
# apt-get download writes into the current directory; as root it warns that
# its sandbox user cannot write there, which does not matter here.
(cd "$scratch" && chmod 755 . && apt-get download -q "$package" 2>&1 | grep -v 'unsandboxed' || true)
deb=$(ls "$scratch"/"$package"_*.deb 2>/dev/null | head -1)
if [ -z "$deb" ]; then
  echo "build_guest.sh: apt-get download $package fetched nothing" >&2
  exit 1
fi
dpkg-deb -x "$deb" "$scratch/pkg"
version=${package#linux-image-}
moddir="$scratch/pkg/lib/modules/$version/kernel"

# The dependencies of a module, from its .modinfo section.
module_file() { find "$moddir" -name "$1.ko" | head -1; }
depends_of() { grep -a -o 'depends=[^[:cntrl:]]*' "$(module_file "$1")" | head -1 | cut -d= -f2 | tr ',' ' '; }
order=()
visit() {
  local m=$1 d
  for d in "${order[@]}"; do [ "$d" = "$m" ] && return 0; done
  [ -n "$(module_file "$m")" ] || { echo "build_guest.sh: module $m is not in $package" >&2; exit 1; }
  for d in $(depends_of "$m"); do visit "$d"; done
  order+=("$m")
}
for m in $wanted; do visit "$m"; done

root="$scratch/root"
mkdir -p "$root/bin" "$root/modules"
cp /bin/busybox "$root/bin/busybox"
cp "$here/guest_init.sh" "$root/init"
chmod 755 "$root/init"
for m in "${order[@]}"; do
  cp "$(module_file "$m")" "$root/modules/"
  echo "$m" >>"$root/modules/order"
done
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -6 >"$scratch/initrd.gz"
# The compressed image carries the kernel as one xz stream behind its
# decompressor; the kernel's ELF file must have the PVH entry note (Xen
# note type 18) for QEMU to start it directly.
python3 - "$scratch/pkg/boot/vmlinuz-$version" "$dir/vmlinux.new" <<'PY'
import lzma
import struct
import sys

data = open(sys.argv[1], "rb").read()
start = data.find(b"\xfd7zXZ\x00")
if start < 0:
    sys.exit("build_guest.sh: the kernel image holds no xz stream")
kernel = lzma.LZMADecompressor().decompress(data[start:])
if kernel[:4] != b"\x7fELF" or kernel[4] != 2:
    sys.exit("build_guest.sh: the kernel image's xz stream is not a 64-bit ELF file")
# Walk the program headers' notes for the PVH entry.
phoff, = struct.unpack_from("<Q", kernel, 0x20)
phentsize, phnum = struct.unpack_from("<HH", kernel, 0x36)
pvh = False
for i in range(phnum):
    p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", kernel, phoff + i * phentsize)
    pos, end = p_offset, p_offset + p_filesz
    while p_type == 4 and pos + 12 <= end:
        namesz, descsz, note_type = struct.unpack_from("<III", kernel, pos)
        name = kernel[pos + 12:pos + 12 + namesz].rstrip(b"\0")
        pvh = pvh or (name == b"Xen" and note_type == 18)
        pos += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
if not pvh:
    sys.exit("build_guest.sh: the kernel has no PVH entry (CONFIG_PVH), QEMU cannot start it uncompressed")
open(sys.argv[2], "wb").write(kernel)
PY
mv "$scratch/initrd.gz" "$dir/initrd.gz"
mv "$dir/vmlinux.new" "$dir/vmlinux"
rm -f "$dir/vmlinuz"
echo "$stamp" >"$dir/stamp"
echo "guest image in $dir: $package (kernel $(stat -c %s "$dir/vmlinux") bytes uncompressed), initramfs of $(stat -c %s "$dir/initrd.gz") bytes, modules: ${order[*]}"
