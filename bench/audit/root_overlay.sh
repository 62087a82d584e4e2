# root_overlay SOURCE-DIR: inside a private mount namespace, sets `work` to a
# tmpfs and `root` to an overlay of the root file system in it, with /proc,
# /dev, /tmp and /run, and the filter and knowledge directories holding
# SOURCE-DIR's shipped files; an EXIT trap takes it all down. Nothing on the disk changes.
root_overlay() {
  work=$(mktemp -d) || return 1
  mount -t tmpfs -o mode=0700 tmpfs "$work" || { rmdir "$work"; return 1; }
  trap 'cd /; umount -R -l "$work"; rmdir "$work"' EXIT
  mkdir "$work/upper" "$work/ovl" "$work/root" || return 1
  root=$work/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/ovl" "$root" &&
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
    mount -t tmpfs tmpfs "$root/tmp" && mount -t tmpfs tmpfs "$root/run" || return 1
  mkdir -p "$root/usr/lib/sporn/filters" "$root/usr/lib/sporn/knowledge" &&
    cp "$1"/audit/filters/* "$root/usr/lib/sporn/filters/" &&
    cp "$1"/audit/knowledge/* "$root/usr/lib/sporn/knowledge/"
}
