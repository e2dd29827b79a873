// The file-system layer inside one process: the tables, lookupname across a mount of the local
// type, links and relative lookups, vnode calls with several iovecs and kernel buffers, what
// FUSE never carries (map, addmap, delmap), identity through getf, unmount and specfs.
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "solhost/kernel/khost.h"

namespace {

// Returns the whole file as bytes, NULs included, so the result can be compared with a string of
// explicit length. A file that cannot be opened gives an empty string, which fails the comparison
// instead of throwing.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a fresh uio for one call. The operations count uio_resid down and move uio_loffset on, so
// a used uio can't be passed again as it is. It points at the caller's iovec array, which must
// stay alive until the call is done.
uio_t kuio(iovec_t *iov, int n, offset_t off) {
  uio_t u = {};
  u.uio_iov = iov;
  u.uio_iovcnt = n;
  u.uio_loffset = off;
  u.uio_segflg = UIO_SYSSPACE;
  for (int i = 0; i < n; i++) u.uio_resid += ssize_t(iov[i].iov_len);
  u.uio_limit = 0x1900000000;
  return u;
}

// A local-type mount of dir/back at dir/mnt; dir/mnt holds a file of its own that the mount covers.
class LocalMount : public ::testing::Test {
 protected:
  std::string dir, back, mnt;
  // Null means that nothing is mounted; TearDown goes by this to decide whether to unmount.
  vfs_t *vfs = nullptr;

  void SetUp() override {
    // mkdtemp writes the chosen name into the template, so this has to be a writable array.
    char t[] = "/tmp/kvfs-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    back = dir + "/back";
    mnt = dir + "/mnt";
    std::filesystem::create_directories(back + "/sub");
    std::filesystem::create_directories(mnt);
    std::ofstream(mnt + "/covered") << "under";
    std::ofstream(back + "/f") << "0123456789";
    std::filesystem::create_symlink("sub", back + "/rel");          // relative, inside
    std::filesystem::create_symlink(back + "/f", back + "/abs");    // absolute, to the backing file
    std::filesystem::create_symlink("loop2", back + "/loop1");
    std::filesystem::create_symlink("loop1", back + "/loop2");
    ASSERT_EQ(solhost_domount("local", back.c_str(), mnt.c_str(), 0, nullptr, &vfs), 0);
  }
  // The unmount is expected to succeed, so a test that leaves a vnode of the mount held fails here
  // with EBUSY. It also comes before the backing tree is removed.
  void TearDown() override {
    if (vfs) {
      EXPECT_EQ(solhost_dounmount(mnt.c_str(), 0), 0);
    }
    std::filesystem::remove_all(dir);
  }

  // On success the vnode comes back with a hold that the caller must release with VN_RELE. On
  // failure the result is null and the error number goes to err, if the caller gave one.
  vnode_t *lookup(const std::string &p, enum symfollow f = FOLLOW, int *err = nullptr) {
    vnode_t *vp = nullptr;
    int e = lookupname(p.c_str(), UIO_SYSSPACE, f, nullptr, &vp);
    if (err) *err = e;
    return e == 0 ? vp : nullptr;
  }
};

TEST(KernelFsTables, EveryTypeHasOneFullTableOfItsOwn) {
  std::vector<const vnodeops_t *> seen;
  for (const char *name : {"local", "root", "specfs"}) {
    int n = solhost_fstype_number(name);
    ASSERT_GT(n, 0) << name;
    const vnodeops_t *t = solhost_fstype_ops(n);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->vnop_name, name);
    const void *const *w = reinterpret_cast<const void *const *>(t);
    // The table is read as a plain array of pointers, so an operation the type left unfilled shows
    // up as a null word together with its index.
    for (int i = 0; i < VNODEOPS_WORDS; i++) EXPECT_NE(w[i], nullptr) << name << " word " << i;
    for (const vnodeops_t *o : seen) EXPECT_NE(o, t) << "two types share a table";
    seen.push_back(t);
  }
  // A type that gives only some operations answers ENOSYS for the rest.
  vnodeops_t tmpl = {};
  int n = solhost_vfs_define("sparse", &tmpl, nullptr);
  ASSERT_GT(n, 0);
  // Static, because the vnode entered below keeps a pointer to it.
  static vfs_t vfs = {};
  vfs.vfs_fstype = n;
  vnode_t *vp = nullptr;
  // The result is 1 when a new vnode was made and 0 when the number was already known for this
  // vfs. Both come with a hold, which is why the test releases the same vnode twice at the end.
  ASSERT_EQ(solhost_vn_enter(&vfs, 9, VREG, 0, nullptr, nullptr, &vp), 1);
  vattr_t va = {};
  EXPECT_EQ(VOP_GETATTR(vp, &va, 0, kcred), ENOSYS);
  EXPECT_EQ(VOP_MAP(vp, 0, nullptr, nullptr, 0, 0, 0, 0, kcred), ENOSYS);
  vnode_t *again = nullptr;
  EXPECT_EQ(solhost_vn_enter(&vfs, 9, VREG, 0, nullptr, nullptr, &again), 0) << "the same file, the same vnode";
  EXPECT_EQ(again, vp);
  VN_RELE(again);
  VN_RELE(vp);
}

int g_inactive;
void (*g_savedInactive)(vnode_t *, cred_t *);
// Counts the call and then passes it on to the real operation, so the vnode is still torn down.
// g_savedInactive must be set before this goes into a table.
void countInactive(vnode_t *vp, cred_t *cr) {
  g_inactive++;
  g_savedInactive(vp, cr);
}

// The table belongs to the type and is shared by its vnodes, so a patched word acts on vnodes that
// were handed out before the patch. The test must put the word back, or later tests would run
// through the counter.
TEST_F(LocalMount, CallsGoThroughTheTableWordAtEachCall) {
  vnode_t *vp = lookup(mnt + "/f");
  ASSERT_NE(vp, nullptr);
  vnodeops_t *t = vp->v_op;
  EXPECT_EQ(t, solhost_fstype_ops(solhost_fstype_number("local")));
  auto saved = g_savedInactive = t->vop_inactive;
  t->vop_inactive = countInactive;   // as a driver's hook patches it
  g_inactive = 0;
  // The count goes from one hold to two and back to one, so inactive must not run yet.
  VN_HOLD(vp);
  VN_RELE(vp);
  EXPECT_EQ(g_inactive, 0) << "inactive before the last hold went";
  // The original word is in place during the next lookup, so vnodes released on the way cannot add
  // to g_inactive.
  t->vop_inactive = saved;
  vnode_t *other = lookup(mnt + "/sub");
  t->vop_inactive = countInactive;
  // This drops the hold from the first lookup, the last one on vp, and g_inactive goes from 0 to
  // 1.
  VN_RELE(vp);
  EXPECT_EQ(g_inactive, 1) << "the last release reaches the patched word";
  t->vop_inactive = saved;
  // Released after the word is restored, so this one is not counted.
  VN_RELE(other);
}

TEST_F(LocalMount, LookupCrossesTheMountAndFollowsLinks) {
  // vpath is the path the lookup settles on, not the one asked for: in "//sub/./../f" the empty
  // and "." parts vanish and ".." cancels "sub", leaving mnt/f. The failing cases use VNON and ""
  // as fillers that are not compared. The 300-letter name is over the usual limit of 255 for one
  // component.
  struct Case {
    std::string path;
    enum symfollow follow;
    int err;
    vtype_t type;
    std::string vpath;   // "" when err
  } cases[] = {
      {mnt, FOLLOW, 0, VDIR, mnt},
      {mnt + "/f", FOLLOW, 0, VREG, mnt + "/f"},
      {mnt + "//sub/./../f", FOLLOW, 0, VREG, mnt + "/f"},
      {mnt + "/sub/", FOLLOW, 0, VDIR, mnt + "/sub"},
      {mnt + "/..", FOLLOW, 0, VDIR, dir},                  // out of the mount
      {mnt + "/rel", NO_FOLLOW, 0, VLNK, mnt + "/rel"},
      {mnt + "/rel", FOLLOW, 0, VDIR, mnt + "/sub"},
      {mnt + "/rel/../f", FOLLOW, 0, VREG, mnt + "/f"},
      {mnt + "/abs", FOLLOW, 0, VREG, back + "/f"},         // the link leads out, to the backing file
      {mnt + "/loop1", FOLLOW, ELOOP, VNON, ""},
      {mnt + "/loop1", NO_FOLLOW, 0, VLNK, mnt + "/loop1"},
      {mnt + "/none", FOLLOW, ENOENT, VNON, ""},
      {mnt + "/f/x", FOLLOW, ENOTDIR, VNON, ""},
      {mnt + "/covered", FOLLOW, ENOENT, VNON, ""},         // hidden by the mount
      {mnt + "/" + std::string(300, 'n'), FOLLOW, ENAMETOOLONG, VNON, ""},
  };
  for (const Case &c : cases) {
    int err = -1;
    vnode_t *vp = lookup(c.path, c.follow, &err);
    EXPECT_EQ(err, c.err) << c.path;
    if (!vp) continue;
    EXPECT_EQ(vp->v_type, c.type) << c.path;
    EXPECT_STREQ(vp->v_path, c.vpath.c_str()) << c.path;
    VN_RELE(vp);
  }
  // The error numbers seen here are the Solaris ones; Linux uses 40 and 36 for the same names.
  EXPECT_EQ(ELOOP, 90);
  EXPECT_EQ(ENAMETOOLONG, 78);
  // Two lookups of one file return the same pointer but take two holds, so both are released
  // below.
  vnode_t *a = lookup(mnt + "/f"), *b = lookup(mnt + "/sub/../f");
  EXPECT_EQ(a, b) << "one file, one vnode";
  EXPECT_EQ(a->v_vfsp, vfs);
  EXPECT_STREQ(vfs->vfs_mntpt, mnt.c_str());
  // The second word of the file system id carries the type number.
  EXPECT_EQ(vfs->vfs_fsid.val[1], vfs->vfs_fstype);
  VN_RELE(a);
  VN_RELE(b);
}

TEST_F(LocalMount, RelativeLookupStartsAtTheGivenDirectory) {
  vnode_t *sub = lookup(mnt + "/sub");
  ASSERT_NE(sub, nullptr);
  vnode_t *dvp = nullptr, *vp = nullptr;
  // From mnt/sub, ".." leads to mnt and "f" is found there, so dvp is mnt and vp is mnt/f. Both
  // come back held.
  ASSERT_EQ(lookupnameat("../f", UIO_SYSSPACE, FOLLOW, &dvp, &vp, sub), 0);
  EXPECT_STREQ(vp->v_path, (mnt + "/f").c_str());
  EXPECT_STREQ(dvp->v_path, mnt.c_str()) << "the directory of the last component";
  VN_RELE(vp);
  VN_RELE(dvp);
  // The first ".." reaches the root of the mount and the second steps out of it to dir. The null
  // argument says that the parent is not wanted. The starting directory keeps the test's own hold
  // throughout.
  ASSERT_EQ(lookupnameat("../..", UIO_SYSSPACE, FOLLOW, nullptr, &vp, sub), 0);
  EXPECT_STREQ(vp->v_path, dir.c_str());
  VN_RELE(vp);
  VN_RELE(sub);
}

TEST_F(LocalMount, ReadAndWriteWithSeveralIovecsAndKernelBuffers) {
  vnode_t *dvp = lookup(mnt);
  ASSERT_NE(dvp, nullptr);
  vattr_t va = {};
  va.va_mask = AT_MODE | AT_TYPE;
  va.va_mode = 0644;
  va.va_type = VREG;
  vnode_t *vp = nullptr;
  char name[] = "new";
  ASSERT_EQ(VOP_CREATE(dvp, name, &va, EXCL, VWRITE, &vp, kcred, 0), 0);
  EXPECT_STREQ(vp->v_path, (mnt + "/new").c_str());
  // The name exists now, so EXCL makes the create fail. The calls below go on using vp, so a
  // failed create must leave the pointer as it was.
  EXPECT_EQ(VOP_CREATE(dvp, name, &va, EXCL, VWRITE, &vp, kcred, 0), EEXIST);

  char a[] = "abc", b[] = "", c[] = "defgh";
  // The empty iovec in the middle must be passed over and not taken for the end: 3 + 0 + 5 = 8
  // bytes written at offset 2 end at offset 10.
  iovec_t w[3] = {{a, 3}, {b, 0}, {c, 5}};
  uio_t u = kuio(w, 3, 2);
  ASSERT_EQ(VOP_WRITE(vp, &u, 0, kcred, nullptr), 0);
  EXPECT_EQ(u.uio_resid, 0);
  EXPECT_EQ(u.uio_loffset, 10);
  // Bytes 0 and 1 were never written and read back as zeros. The length 10 is given because the
  // string would otherwise end at its first NUL.
  EXPECT_EQ(slurp(back + "/new"), std::string("\0\0abcdefgh", 10));
  char x[] = "XY";
  iovec_t ap[1] = {{x, 2}};
  // Offset 0 is given on purpose: FAPPEND overrides it, and the two bytes go to offsets 10 and 11
  // instead of over the start.
  u = kuio(ap, 1, 0);
  ASSERT_EQ(VOP_WRITE(vp, &u, FAPPEND, kcred, nullptr), 0);
  EXPECT_EQ(slurp(back + "/new"), std::string("\0\0abcdefghXY", 12)) << "an append lands at the end";

  char r1[4] = {}, r2[20] = {};
  iovec_t r[2] = {{r1, 4}, {r2, 20}};
  // The file has 12 bytes, so a read at offset 3 finds 9 of the 24 asked for: 4 fill r1 and 5 go
  // to r2. The zeroed rest of r2 ends the string compared below.
  u = kuio(r, 2, 3);
  ASSERT_EQ(VOP_READ(vp, &u, 0, kcred, nullptr), 0);
  EXPECT_EQ(std::string(r1, 4), "bcde");
  EXPECT_EQ(std::string(r2), "fghXY");
  EXPECT_EQ(u.uio_resid, 24 - 9) << "a short read at end of file";

  // A kernel buffer that is no memory at all fails the call instead of the host.
  void *bad = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  iovec_t bi[1] = {{bad, 4}};
  u = kuio(bi, 1, 0);
  EXPECT_EQ(VOP_READ(vp, &u, 0, kcred, nullptr), EFAULT);
  munmap(bad, 4096);

  va = {};
  va.va_mask = AT_SIZE | AT_NODEID;
  ASSERT_EQ(VOP_GETATTR(vp, &va, 0, kcred), 0);
  EXPECT_EQ(va.va_size, 12u);
  struct stat st;
  ASSERT_EQ(stat((back + "/new").c_str(), &st), 0);
  // The node id is the inode number of the backing file on the host.
  EXPECT_EQ(va.va_nodeid, st.st_ino);
  flock64_t fl = {};
  // l_len stays 0, which means up to the end of the file, so freeing from 5 cuts the 12 bytes down
  // to 5.
  fl.l_start = 5;
  ASSERT_EQ(VOP_SPACE(vp, F_FREESP64, &fl, FWRITE, 0, kcred, nullptr), 0);
  EXPECT_EQ(std::filesystem::file_size(back + "/new"), 5u);
  EXPECT_EQ(VOP_IOCTL(vp, _FIODIRECTIO, DIRECTIO_ON, 0, kcred, nullptr), 0);

  // What FUSE cannot carry: the mapping calls reach the type.
  caddr_t addr = nullptr;
  EXPECT_EQ(VOP_MAP(vp, 0, nullptr, &addr, 4096, 3, 7, 1, kcred), 0);
  EXPECT_EQ(VOP_ADDMAP(vp, 0, nullptr, addr, 4096, 3, 7, 1, kcred), 0);
  EXPECT_EQ(VOP_DELMAP(vp, 0, nullptr, addr, 4096, 3, 7, 1, kcred), 0);
  EXPECT_EQ(VOP_SETFL(vp, FREAD, FREAD | FNONBLOCK, kcred), 0);
  // The local type has no page I/O and answers ENOSYS, unlike the mapping calls above.
  EXPECT_EQ(VOP_PAGEIO(vp, nullptr, 0, 4096, 0, kcred), ENOSYS);
  EXPECT_EQ(VOP_CLOSE(vp, FREAD, 2, 0, kcred), 0);
  EXPECT_EQ(VOP_CLOSE(vp, FREAD, 1, 0, kcred), 0);

  // Opens are checked against the opener's credentials.
  ASSERT_EQ(chmod((back + "/new").c_str(), 0640), 0);
  cred_t *user = crget();
  user->cr_uid = user->cr_ruid = 4321;
  user->cr_gid = user->cr_rgid = 4321;
  // VOP_OPEN takes the address of the vnode pointer because an open may put another vnode there. A
  // copy is passed so that vp still names the vnode to release.
  vnode_t *op = vp;
  // With mode 0640 a user who is neither the owner nor in the group gets no access at all.
  EXPECT_EQ(VOP_OPEN(&op, FREAD, user), EACCES);
  EXPECT_EQ(VOP_OPEN(&op, FREAD | FWRITE, kcred), 0);
  // The group now matches that of the backing file, whose bits are read without write: FREAD
  // passes and FWRITE is refused.
  user->cr_gid = st.st_gid;
  EXPECT_EQ(VOP_OPEN(&op, FREAD, user), 0) << "the group may read";
  EXPECT_EQ(VOP_OPEN(&op, FWRITE, user), EACCES);
  crfree(user);
  VN_RELE(vp);
  VN_RELE(dvp);
}

TEST_F(LocalMount, DirectoryOperationsReachTheBackingDirectory) {
  vnode_t *dvp = lookup(mnt);
  ASSERT_NE(dvp, nullptr);
  vattr_t va = {};
  va.va_mask = AT_MODE;
  va.va_mode = 0755;
  vnode_t *d = nullptr;
  char dn[] = "d", ln[] = "l", tgt[] = "f", fn[] = "f", gn[] = "g", sub[] = "sub";
  ASSERT_EQ(VOP_MKDIR(dvp, dn, &va, &d, kcred), 0);
  EXPECT_TRUE(std::filesystem::is_directory(back + "/d"));
  ASSERT_EQ(VOP_SYMLINK(dvp, ln, &va, tgt, kcred), 0);
  EXPECT_EQ(std::filesystem::read_symlink(back + "/l"), "f");
  vnode_t *l = lookup(mnt + "/l", NO_FOLLOW);
  ASSERT_NE(l, nullptr);
  // Zeroed so that the text is terminated for the comparison below, whatever the readlink itself
  // stores after it.
  char buf[32] = {};
  iovec_t iov = {buf, sizeof buf};
  uio_t u = kuio(&iov, 1, 0);
  ASSERT_EQ(VOP_READLINK(l, &u, kcred), 0);
  EXPECT_STREQ(buf, "f");
  VN_RELE(l);
  // Moves f out of the root of the mount and into d as g. This makes d non-empty for the rmdir
  // below and takes "f" out of the listing.
  ASSERT_EQ(VOP_RENAME(dvp, fn, d, gn, kcred), 0);
  EXPECT_TRUE(std::filesystem::exists(back + "/d/g"));
  EXPECT_EQ(VOP_RMDIR(dvp, dn, nullptr, kcred), ENOTEMPTY);
  EXPECT_EQ(ENOTEMPTY, 93) << "the kernel's number";

  // readdir in pieces: every name once, across calls that each take what fits.
  std::set<std::string> names;
  offset_t cookie = 0;
  int eof = 0;
  // The bound of 100 ends the loop if the cookie stops advancing; the check of eof after it then
  // reports the failure.
  for (int i = 0; i < 100 && !eof; i++) {
    char ents[64];
    iovec_t di = {ents, sizeof ents};
    u = kuio(&di, 1, cookie);
    ASSERT_EQ(VOP_READDIR(dvp, &u, kcred, &eof), 0);
    // The bytes filled are the buffer size less what is left in uio_resid. Records vary in length,
    // so each step goes by d_reclen.
    for (size_t at = 0; at < sizeof ents - size_t(u.uio_resid);) {
      auto *e = reinterpret_cast<struct dirent64 *>(ents + at);
      EXPECT_TRUE(names.insert(e->d_name).second) << e->d_name << " twice";
      at += e->d_reclen;
    }
    // The offset left by one call is where the next call resumes; it is handed back as it is and
    // not computed from the byte count.
    cookie = u.uio_loffset;
  }
  EXPECT_TRUE(eof);
  // "f" is missing because it was renamed into d, and "covered" because it lies under the mount.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "sub", "rel", "abs", "loop1", "loop2", "d", "l"}));
  vnode_t *g = lookup(mnt + "/d/g");
  ASSERT_NE(g, nullptr);
  char gnm[] = "g";
  // The file goes away while g still holds its vnode, so the name and the vnode end separately.
  EXPECT_EQ(VOP_REMOVE(d, gnm, kcred), 0);
  EXPECT_FALSE(std::filesystem::exists(back + "/d/g"));
  VN_RELE(g);
  // With g removed the directory is empty, and the rmdir that failed before succeeds, even though
  // d is still held.
  EXPECT_EQ(VOP_RMDIR(dvp, dn, nullptr, kcred), 0);
  (void)sub;
  VN_RELE(d);
  VN_RELE(dvp);
}

TEST_F(LocalMount, BackingDescriptorGivesTheMountsVnode) {
  vnode_t *vp = lookup(mnt + "/sub/../f");
  ASSERT_NE(vp, nullptr);
  std::shared_ptr<khost::Proc> me = khost::procFor(getpid());
  ASSERT_TRUE(me);
  // Opened through the backing path and not through the mount, yet getf must still come to the
  // vnode that the lookup in the mount gave.
  int fd = open((back + "/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  khost::Ctx c;
  c.proc = me;
  c.isCall = true;
  // getf finds the descriptor through the current context, so this has to be set first. The
  // context lives on the stack and must be unset before the test returns.
  khost::setCurrent(&c);
  file_t *fp = getf(fd);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->f_vnode, vp) << "a backing descriptor reached another vnode";
  releasef(fd);
  khost::setCurrent(nullptr);
  close(fd);
  // vp is still held, so the unmount is refused and the mount stays. After the release below,
  // TearDown can unmount it.
  EXPECT_EQ(solhost_dounmount(mnt.c_str(), 0), EBUSY) << "unmounted under a held vnode";
  VN_RELE(vp);
}

TEST_F(LocalMount, UnmountUncoversTheDirectory) {
  ASSERT_EQ(solhost_dounmount(mnt.c_str(), 0), 0);
  // Keeps TearDown from unmounting a second time, which would give EINVAL and fail the test.
  vfs = nullptr;
  EXPECT_EQ(solhost_vfs_at(mnt.c_str()), nullptr);
  vnode_t *vp = lookup(mnt + "/covered");
  ASSERT_NE(vp, nullptr);
  // The file that the mount hid is reachable again, and it belongs to a file system of another
  // type.
  EXPECT_NE(vp->v_vfsp->vfs_fstype, solhost_fstype_number("local"));
  VN_RELE(vp);
  EXPECT_EQ(solhost_dounmount(mnt.c_str(), 0), EINVAL);
  EXPECT_EQ(solhost_domount("nosuchtype", back.c_str(), mnt.c_str(), 0, nullptr, nullptr), ENODEV);
  EXPECT_EQ(solhost_domount("local", back.c_str(), (mnt + "/none").c_str(), 0, nullptr, nullptr), ENOENT);
}

TEST(KernelSpecfs, DeviceNodesBecomeRawVnodesOfSpecfs) {
  vnode_t *vp = nullptr;
  ASSERT_EQ(lookupname("/dev/zero", UIO_SYSSPACE, FOLLOW, nullptr, &vp), 0);
  struct stat st;
  ASSERT_EQ(stat("/dev/zero", &st), 0);
  EXPECT_EQ(vp->v_type, VCHR);
  EXPECT_STREQ(vp->v_op->vnop_name, "specfs");
  // The host packs major and minor its own way, so the number is taken apart with the host's
  // macros and put together with makedevice.
  EXPECT_EQ(vp->v_rdev, makedevice(major(st.st_rdev), minor(st.st_rdev)));
  // Takes the device number in the host's form and returns a held vnode, hence the extra release.
  vnode_t *again = solhost_specvp(st.st_rdev, "/dev/zero", nullptr);
  EXPECT_EQ(again, vp) << "one device, one vnode";
  VN_RELE(again);
  alignas(512) static char buf[1024];
  // Filled with ones so that the zeros read from the device can be told from bytes the read did
  // not touch.
  memset(buf, 1, sizeof buf);
  // The transfer covers buf[1] to buf[512]; buf[513] is the first byte that must keep its 1.
  iovec_t iov = {buf + 1, 512};   // unaligned kernel buffer: bounced
  uio_t u = kuio(&iov, 1, 512);
  EXPECT_EQ(VOP_READ(vp, &u, 2, kcred, nullptr), 0);
  EXPECT_EQ(u.uio_resid, 0);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[512], 0);
  EXPECT_EQ(buf[513], 1) << "past the transfer";
  // 100 bytes is not a multiple of 512, and the raw device refuses such a length with EINVAL.
  iovec_t odd = {buf, 100};
  u = kuio(&odd, 1, 0);
  EXPECT_EQ(VOP_READ(vp, &u, 2, kcred, nullptr), EINVAL);
  VN_RELE(vp);
}

// A type that claims host files (as ufs does) owns them however they are reached.
struct Claim {
  // Stays 0 until the test sets it, so files looked up by other tests are not claimed.
  ino_t ino = 0;
  vfs_t vfs = {};
  int inactive = 0;
} g_claim;
// Returns 0 to decline the file, 1 to claim it and a negative error number on failure. A claim
// supplies the vfs and the private data that end up in the new vnode's v_vfsp and v_data.
int claimIt(int fd, const struct stat *st, vfs_t **vfsp, void **data) {
  if (st->st_ino != g_claim.ino) return 0;
  char c;
  if (pread(fd, &c, 1, 0) != 1) return -EIO;   // the descriptor a claim gets reads the file
  *vfsp = &g_claim.vfs;
  *data = new int(5);
  return 1;
}
// Runs when the last hold on a claimed vnode goes, and frees the int that claimIt allocated.
void claimGone(vnode_t *vp) {
  g_claim.inactive++;
  delete static_cast<int *>(vp->v_data);
}
const solhost_fstype kClaimer = {"claimer", claimIt, claimGone};
// Registered during static initialisation, so the type is known before any test runs a lookup.
const int g_claimer = solhost_fstype_register(&kClaimer);

TEST(KernelFsClaims, LookupAndGetfGiveTheClaimingTypesOneVnode) {
  ASSERT_GT(g_claimer, 0);
  g_claim.vfs.vfs_fstype = g_claimer;
  char path[] = "/tmp/kvfs-claim-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  struct stat st;
  fstat(fd, &st);
  // Must come before the first lookup of the path, since claimIt recognises the file by this
  // number.
  g_claim.ino = st.st_ino;
  vnode_t *vp = nullptr;
  ASSERT_EQ(lookupname(path, UIO_SYSSPACE, FOLLOW, nullptr, &vp), 0);
  EXPECT_EQ(vp->v_vfsp, &g_claim.vfs);
  EXPECT_EQ(*static_cast<int *>(vp->v_data), 5);
  khost::Ctx c;
  c.proc = khost::procFor(getpid());
  c.isCall = true;
  khost::setCurrent(&c);
  file_t *fp = getf(fd);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->f_vnode, vp) << "getf and lookup gave two vnodes";
  releasef(fd);
  khost::setCurrent(nullptr);
  VN_RELE(vp);
  // The file was reached by lookup and by getf, but as one vnode, so the type is told once that it
  // is gone.
  EXPECT_EQ(g_claim.inactive, 1);
  close(fd);
  unlink(path);
}

// A descriptor of a file on the host's own FUSE mount is the vnode the front end resolves its
// inode number to, and the host opens nothing of it (a close would reach the mount).
struct Resolved {
  vnode_t *vp = nullptr;
  uint64_t asked = 0;
} g_resolved;
// The returned vnode carries a hold of its own for the caller, so releasing the file leaves the
// test's hold on it intact.
vnode_t *resolve(void *arg, uint64_t ino) {
  auto *r = static_cast<Resolved *>(arg);
  r->asked = ino;
  VN_HOLD(r->vp);
  return r->vp;
}

TEST(KernelFsFuse, GetfOfAFuseFileIsTheResolvedVnode) {
  char path[] = "/tmp/kvfs-fuse-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  // A second descriptor with append mode and offset 2, so that the flags and the offset in the
  // file_t can be seen to come from the descriptor itself.
  int afd = open(path, O_RDWR | O_APPEND);
  ASSERT_GE(afd, 0);
  ASSERT_EQ(lseek(afd, 2, SEEK_SET), 2);
  struct stat st;
  fstat(fd, &st);
  vnodeops_t tmpl = {};
  int n = solhost_vfs_define("fakefuse", &tmpl, nullptr);
  ASSERT_GT(n, 0);
  static vfs_t vfs = {};
  vfs.vfs_fstype = n;
  // The number 77 and the path have nothing to do with the temporary file, so getf can reach this
  // vnode only through the resolver.
  ASSERT_EQ(solhost_vn_enter(&vfs, 77, VREG, 0, nullptr, "/mnt/f", &g_resolved.vp), 1);
  // The resolver is registered for a device number, so the device of the temporary file plays the
  // part of the FUSE mount here.
  solhost_getf_resolver(st.st_dev, resolve, &g_resolved);
  khost::Ctx c;
  c.proc = khost::procFor(getpid());
  c.isCall = true;
  khost::setCurrent(&c);
  file_t *fp = getf(afd);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->f_vnode, g_resolved.vp);
  EXPECT_EQ(g_resolved.asked, st.st_ino);
  EXPECT_EQ(fp->f_flag & (FREAD | FWRITE | FAPPEND), FREAD | FWRITE | FAPPEND);
  EXPECT_EQ(fp->f_offset, 2);
  char b;
  EXPECT_EQ(read(fp->f_fd, &b, 1), -1) << "the host opened the file itself";
  releasef(afd);
  // A null function removes the resolver for this device. It has to go before the test ends,
  // because it would hand out a vnode that is released below.
  solhost_getf_resolver(st.st_dev, nullptr, nullptr);
  file_t *plain = getf(afd);
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(plain->f_vnode, g_resolved.vp) << "the resolver stayed after its removal";
  releasef(afd);
  khost::setCurrent(nullptr);
  VN_RELE(g_resolved.vp);
  close(afd);
  close(fd);
  unlink(path);
}

}  // namespace
