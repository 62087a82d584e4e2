// The Debian packages as dpkg-buildpackage builds them from this tree (`make
// package`): what each one holds against what the build declares, what it
// declares, its debugging symbols, and that its programs run from a plain
// unpacked copy. Here packages are only unpacked into temporary directories;
// install_test.sh installs them with dpkg, in a chroot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "text.h"
#include "ship_manifest.h"

namespace {

using sporn::test::lines_of;
using sporn::test::run;
using sporn::test::RunOptions;
using sporn::test::RunResult;
using sporn::test::TempDir;

// One package as declared by SPORN_SHIP_PACKAGES: its program and page names, fixed directories,
// extra files Debian requires, and whether it holds the owner plug-in.
struct Package {
  const char* name;
  std::vector<std::string> programs;
  std::vector<std::string> pages;       // "kelvor.1"
  std::vector<std::string> directories; // fixed directories the package creates
  std::vector<std::string> files;       // what Debian asks for beside the deliverables
  bool plugin;
};

// Built once on first use and shared by the parameterized suite and NoOtherPackageIsBuilt.
const std::vector<Package>& packages() {
  static const std::vector<Package> all = SPORN_SHIP_PACKAGES;
  return all;
}

// Debian's file naming, e.g. "sporn-probes" becomes "<package
// dir>/sporn-probes_<version>_<arch>.deb".
std::string deb_path(const std::string& name) {
  return std::string(SPORN_PACKAGE_DIR) + "/" + name + "_" + SPORN_PACKAGE_VERSION + "_" + SPORN_DEB_ARCH + ".deb";
}

// The debugging-symbols package shares the version and architecture; only "-dbgsym" is added to
// the name.
std::string dbgsym_path(const std::string& name) { return deb_path(name + "-dbgsym"); }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// debian/PACKAGE.SUFFIX of the source tree exists.
bool debian_has(const std::string& package, const std::string& suffix) {
  // For example debian/sporn-owner.tmpfiles.
  return exists(std::string(SPORN_SOURCE_DIR) + "/debian/" + package + "." + suffix);
}

// What the debian/ tree adds to a package beside the deliverables and its
// documentation: debhelper's tmpfiles rule and lintian overrides.
std::set<std::string> debian_files(const std::string& package) {
  std::set<std::string> files;
  // debhelper installs debian/P.tmpfiles as /usr/lib/tmpfiles.d/P.conf and lintian overrides under
  // /usr/share/lintian/overrides/P, so each such source file adds one expected member.
  if (debian_has(package, "tmpfiles")) files.insert("/usr/lib/tmpfiles.d/" + package + ".conf");
  if (debian_has(package, "lintian-overrides")) files.insert("/usr/share/lintian/overrides/" + package);
  return files;
}

// Documentation lives under /usr/share/doc/PACKAGE, whose contents a test of its own holds.
bool is_documentation(const std::string& path, const std::string& package) {
  // The trailing slash keeps a package whose name starts with this one's from counting as its
  // documentation.
  return path.starts_with("/usr/share/doc/" + package + "/");
}

// The inherited environment lets dpkg-deb, tar, readelf and man find their helpers; LC_ALL=C.UTF-8
// keeps tool output in one locale.
RunOptions with_path() {
  RunOptions options;
  options.inherit_env = true;
  options.env = {"LC_ALL=C.UTF-8"};
  return options;
}


// Paths of the archive's members as dpkg-deb lists them, "./usr/bin/x"
// written "/usr/bin/x"; directories end in "/".
std::set<std::string> members(const std::string& deb) {
  std::set<std::string> paths;
  // dpkg-deb writes the package's data archive to standard output, and tar -t lists it from
  // standard input; run takes input only as a string, so this needs two runs.
  RunResult r = run({"/usr/bin/dpkg-deb", "--fsys-tarfile", deb}, with_path());
  // An unreadable package gives an empty set; callers fail on it by comparison or, in
  // CreatesTheFixedDirectories, by assertion.
  if (r.status != 0) return paths;
  RunOptions listing = with_path();
  listing.input = r.out;
  RunResult t = run({"/usr/bin/tar", "-t"}, listing);
  for (const std::string& line : lines_of(t.out))
    if (line.size() > 1 && line[0] == '.') paths.insert(line.substr(1));
  return paths;
}

std::string field(const std::string& deb, const std::string& name) {
  RunResult r = run({"/usr/bin/dpkg-deb", "-f", deb, name}, with_path());
  // dpkg-deb -f prints the value with a trailing newline, which is why callers compare against
  // "...\n"; a failure gives "".
  return r.status == 0 ? r.out : "";
}

std::string plugin_path() { return std::string(SPORN_OWNER_PLUGIN_DIR) + "/" + SPORN_OWNER_PLUGIN_FILE; }

std::string program_path(const std::string& program) { return std::string(SPORN_BINDIR) + "/" + program; }

// The section is the text after the last dot: "kelvor.1" becomes "<mandir>/man1/kelvor.1.gz".
std::string page_path(const std::string& page) {
  return std::string(SPORN_MANDIR) + "/man" + page.substr(page.rfind('.') + 1) + "/" + page + ".gz";
}

// Every regular file a package should hold outside its documentation: programs, gzipped pages, the
// plug-in, Debian-required files and debian/ extras.
std::set<std::string> expected_files(const Package& package) {
  std::set<std::string> files;
  for (const std::string& p : package.programs) files.insert(program_path(p));
  for (const std::string& p : package.pages) files.insert(page_path(p));
  if (package.plugin) files.insert(plugin_path());
  files.insert(package.files.begin(), package.files.end());
  files.merge(debian_files(package.name));
  return files;
}

// An unpacked copy of one package, removed with its directory.
struct Unpacked {
  // The temporary directory goes with the object; ok and err record whether dpkg-deb -x succeeded
  // and what it said.
  TempDir dir;
  bool ok = false;
  std::string err;
  explicit Unpacked(const std::string& name) {
    RunResult r = run({"/usr/bin/dpkg-deb", "-x", deb_path(name), dir.path()}, with_path());
    ok = r.exited && r.status == 0;
    err = r.err;
  }
  // Joins by plain concatenation, so the argument must be absolute: u / "/usr/bin/x" gives
  // "<tmp>/usr/bin/x".
  std::string operator/(const std::string& absolute) const { return dir.path() + absolute; }
};

void PrintTo(const Package& package, std::ostream* os) { *os << package.name; }

// Test names may hold only letters, digits and underscores, so "sporn-probes" becomes
// "sporn_probes".
std::string package_test_name(const testing::TestParamInfo<Package>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class DebianPackage : public testing::TestWithParam<Package> {};

// Directories and documentation are left out; ShipsItsDocumentation checks the latter.
TEST_P(DebianPackage, HoldsExactlyItsProgramsPagesAndPlugin) {
  std::set<std::string> files;
  for (const std::string& path : members(deb_path(GetParam().name)))
    if (path.back() != '/' && !is_documentation(path, GetParam().name)) files.insert(path);
  EXPECT_EQ(files, expected_files(GetParam()));
}

// The copyright, the changelog and the family's README; a README.Debian where
// the package has Debian specifics.
TEST_P(DebianPackage, ShipsItsDocumentation) {
  const std::string name = GetParam().name;
  const std::string doc = "/usr/share/doc/" + name + "/";
  std::set<std::string> docs;
  for (const std::string& path : members(deb_path(name)))
    if (is_documentation(path, name) && path.back() != '/') docs.insert(path.substr(doc.size()));
  std::set<std::string> expected = {"copyright", "changelog.gz"};
  // dh_compress compresses the larger ones.
  auto as_shipped = [&docs](const std::string& file) { return docs.count(file) ? file : file + ".gz"; };
  expected.insert(as_shipped("README.md"));
  if (debian_has(name, "README.Debian")) expected.insert(as_shipped("README.Debian"));
  EXPECT_EQ(docs, expected);

  Unpacked u(name);
  ASSERT_TRUE(u.ok) << u.err;
  std::string copyright;
  ASSERT_TRUE(sporn::test::read_file(u / (doc + "copyright"), &copyright));
  EXPECT_NE(copyright.find("License: ISC"), std::string::npos);
  EXPECT_EQ(copyright.find("All rights reserved"), std::string::npos);
}

// Each ELF file of a package has its debugging symbols in the package's
// -dbgsym, under its build id.
TEST_P(DebianPackage, DebugSymbolsMatchItsBinaries) {
  Unpacked u(GetParam().name);
  ASSERT_TRUE(u.ok) << u.err;
  std::set<std::string> debug_files;
  // Only build-id files ending in ".debug" count; other members of the -dbgsym package are
  // ignored.
  for (const std::string& path : members(dbgsym_path(GetParam().name)))
    if (path.starts_with("/usr/lib/debug/.build-id/") && path.ends_with(".debug")) debug_files.insert(path);
  std::vector<std::string> binaries;
  for (const std::string& p : GetParam().programs) binaries.push_back(program_path(p));
  if (GetParam().plugin) binaries.push_back(plugin_path());
  ASSERT_FALSE(binaries.empty());
  for (const std::string& binary : binaries) {
    RunResult r = run({"/usr/bin/readelf", "-n", "-W", u / binary}, with_path());
    ASSERT_EQ(r.status, 0) << binary << ": " << r.err;
    const std::string marker = "Build ID: ";
    const size_t at = r.out.find(marker);
    ASSERT_NE(at, std::string::npos) << binary << " has no build id";
    // The id runs from the marker to the end of its line. A hex id "ab12cd..." maps to
    // "/usr/lib/debug/.build-id/ab/12cd....debug", so it needs more than the two characters used
    // as the directory.
    const std::string id = r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
    ASSERT_GT(id.size(), 2u) << binary;
    const std::string debug = "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    EXPECT_EQ(debug_files.count(debug), 1u) << binary << ": no " << debug;
  }
  // With every binary's file found, an equal count means the -dbgsym package holds no debug file
  // for anything else.
  EXPECT_EQ(debug_files.size(), binaries.size());
}

TEST_P(DebianPackage, CreatesTheFixedDirectoriesItsProgramsUse) {
  std::set<std::string> paths = members(deb_path(GetParam().name));
  ASSERT_FALSE(paths.empty()) << "no listing of " << deb_path(GetParam().name);
  // members lists directories with a trailing "/", so each fixed directory is looked up in that
  // form.
  for (const std::string& dir : GetParam().directories) EXPECT_EQ(paths.count(dir + "/"), 1u) << dir;
}

TEST_P(DebianPackage, DeclaresADescriptionSectionAndTheCLibrary) {
  const std::string deb = deb_path(GetParam().name);
  EXPECT_EQ(field(deb, "Package"), std::string(GetParam().name) + "\n");
  EXPECT_EQ(field(deb, "Architecture"), std::string(SPORN_DEB_ARCH) + "\n");
  EXPECT_NE(field(deb, "Section"), "");
  EXPECT_NE(field(deb, "Maintainer"), "");
  // Debian control format: a non-empty summary line of at most 80 characters, then continuation
  // lines that each begin with a space.
  std::vector<std::string> description = lines_of(field(deb, "Description"));
  ASSERT_GE(description.size(), 2u) << "a summary line and a long description";
  EXPECT_FALSE(description[0].empty());
  EXPECT_LE(description[0].size(), 80u);
  for (size_t i = 1; i < description.size(); ++i) EXPECT_EQ(description[i].rfind(" ", 0), 0u) << description[i];
  // Every package must declare its C library dependency.
  EXPECT_NE(field(deb, "Depends").find("libc6"), std::string::npos) << field(deb, "Depends");
}

TEST_P(DebianPackage, ShipsStrippedBinaries) {
  Unpacked u(GetParam().name);
  ASSERT_TRUE(u.ok) << u.err;
  std::vector<std::string> binaries;
  for (const std::string& p : GetParam().programs) binaries.push_back(u / program_path(p));
  if (GetParam().plugin) binaries.push_back(u / plugin_path());
  for (const std::string& binary : binaries) {
    // readelf -S lists the section headers; a binary without .symtab and .debug_info has been
    // stripped.
    RunResult r = run({"/usr/bin/readelf", "-S", "-W", binary}, with_path());
    ASSERT_EQ(r.status, 0) << binary << ": " << r.err;
    EXPECT_EQ(r.out.find(".symtab"), std::string::npos) << binary;
    EXPECT_EQ(r.out.find(".debug_info"), std::string::npos) << binary;
  }
}

TEST_P(DebianPackage, PagesFormatFromTheUnpackedCopy) {
  Unpacked u(GetParam().name);
  ASSERT_TRUE(u.ok) << u.err;
  for (const std::string& page : GetParam().pages) {
    RunOptions options = with_path();
    options.env.push_back("MANWIDTH=80");
    options.env.push_back("MANPAGER=cat");
    // man -l formats the gzipped page straight from the unpacked copy, without any installation.
    RunResult r = run({"/usr/bin/man", "-l", u / page_path(page)}, options);
    ASSERT_EQ(r.status, 0) << page << ": " << r.err;
    std::string name = page.substr(0, page.rfind('.'));
    EXPECT_NE(r.out.find("NAME\n       " + name + " - "), std::string::npos) << page;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, DebianPackage, testing::ValuesIn(packages()), package_test_name);

TEST(DebianPackages, NoOtherPackageIsBuilt) {
  std::set<std::string> expected;
  // Each declared package and its -dbgsym package; any other .deb directly in the package
  // directory makes the sets differ.
  for (const Package& p : packages()) expected.insert({deb_path(p.name), dbgsym_path(p.name)});
  std::set<std::string> found;
  RunResult r = run({"/usr/bin/find", SPORN_PACKAGE_DIR, "-maxdepth", "1", "-name", "*.deb"}, with_path());
  for (const std::string& line : lines_of(r.out)) found.insert(line);
  EXPECT_EQ(found, expected);
}

// Only the probes package depends on libsensors5; the others must not mention libsensors at all.
TEST(DebianPackages, ProbesDependOnLibsensors) {
  EXPECT_NE(field(deb_path("sporn-probes"), "Depends").find("libsensors5"), std::string::npos)
      << field(deb_path("sporn-probes"), "Depends");
  for (const char* other : {"sporn-kelvor", "sporn-audit", "sporn-owner"})
    EXPECT_EQ(field(deb_path(other), "Depends").find("libsensors"), std::string::npos) << other;
}

// patprune drops what its pattern file covers; pathfold resolves the directory part.
TEST(UnpackedPrograms, AuditToolsFilterTheirLists) {
  Unpacked u("sporn-audit");
  ASSERT_TRUE(u.ok) << u.err;
  TempDir work;
  // A "#" starts a trailing comment, and "*" does not cross "/": /etc/a.conf is dropped but
  // /etc/a/b.conf is kept, as is /opt/stray. pathfold turns "<work>/./sub/../file" into
  // "<work>/file" and leaves a relative path as given.
  ASSERT_TRUE(sporn::test::write_file(work / "expected.pat", "/usr/share/doc/**   # docs\n/etc/*.conf\n"));
  ASSERT_TRUE(sporn::test::write_file(work / "file", ""));
  ASSERT_EQ(run({"/bin/mkdir", work / "sub"}).status, 0);
  const struct {
    std::vector<std::string> argv;
    std::string input;
    std::string output;
  } cases[] = {
      {{u / program_path("patprune"), work / "expected.pat"},
       "/usr/share/doc/x/README\n/etc/a.conf\n/etc/a/b.conf\n/opt/stray\n",
       "/etc/a/b.conf\n/opt/stray\n"},
      {{u / program_path("pathfold")}, work.path() + "/./sub/../file\nrelative/path\n",
       work.path() + "/file\nrelative/path\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.argv, {.input = c.input});
    EXPECT_EQ(r.status, 0) << c.argv[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.output) << c.argv[0];
  }
}

// sporn-audit from the package on a made-up root: the stray by its own path,
// an unreadable package list as trouble.
TEST(UnpackedPrograms, SpornAuditListsTheStrayOfAMadeUpRoot) {
  Unpacked u("sporn-audit");
  ASSERT_TRUE(u.ok) << u.err;
  TempDir work;
  const std::string root = work / "root";
  // A minimal dpkg database: one installed package, "base", whose list names every path of the
  // made-up root except the stray file.
  for (const char* dir : {"", "/var", "/var/lib", "/var/lib/dpkg", "/var/lib/dpkg/info", "/srv"})
    ASSERT_EQ(run({"/bin/mkdir", root + dir}).status, 0);
  ASSERT_TRUE(sporn::test::write_file(root + "/var/lib/dpkg/status",
                                      "Package: base\nStatus: install ok installed\nArchitecture: all\n\n"));
  ASSERT_TRUE(sporn::test::write_file(root + "/var/lib/dpkg/info/base.list",
                                      "/.\n/var\n/var/lib\n/var/lib/dpkg\n/var/lib/dpkg/status\n"
                                      "/var/lib/dpkg/info\n/var/lib/dpkg/info/base.list\n/srv\n"));
  ASSERT_TRUE(sporn::test::write_file(root + "/srv/sporn-ship-stray", ""));
  RunResult r = run({u / program_path("sporn-audit"), "-r", root});
  // A found stray gives status 1 and its path from inside the root.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "/srv/sporn-ship-stray\n");
  // base.list is replaced by a directory of that name, so the package list can't be read: status 2
  // and "Not a regular file".
  ASSERT_EQ(run({"/bin/mkdir", root + "/var/lib/dpkg/info/x"}).status, 0);
  ASSERT_EQ(run({"/bin/rm", root + "/var/lib/dpkg/info/base.list"}).status, 0);
  ASSERT_EQ(run({"/bin/mv", root + "/var/lib/dpkg/info/x", root + "/var/lib/dpkg/info/base.list"}).status, 0);
  r = run({u / program_path("sporn-audit"), "-c", "-r", root});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.err.find("base.list: Not a regular file"), std::string::npos) << r.err;
}

TEST(UnpackedPrograms, KelvorRefusesTooFewArgumentsWithTempfail) {
  Unpacked u("sporn-kelvor");
  ASSERT_TRUE(u.ok) << u.err;
  // A single argument is too few; kelvor ends silently with 75, the sysexits.h temporary-failure
  // code.
  RunResult r = run({u / program_path("kelvor"), "sender@example.org"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Each probe from the unpacked copy: a bad command line gets the usage that
// the built program gives (its text is held by the probes' own tests), and
// lumo-netdev reports zero for an interface it doesn't find.
TEST(UnpackedPrograms, ProbesRun) {
  Unpacked u("sporn-probes");
  ASSERT_TRUE(u.ok) << u.err;
  // The usage comes from the built program each time, so only its last line, not its text, is
  // fixed here.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"lumo-load", "-x"},
                                               std::vector<std::string>{"lumo-apache"},
                                               std::vector<std::string>{"lumo-sensors", "chip"}}) {
    std::vector<std::string> argv = args;
    argv[0] = sporn::test::built(args[0]);
    const std::vector<std::string> usage = lines_of(run(argv).err);
    ASSERT_FALSE(usage.empty()) << args[0];
    argv[0] = u / program_path(args[0]);
    RunResult r = run(argv);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(r.err.ends_with(usage.back() + "\n")) << args[0] << ": " << r.err;
  }

  // An interface that doesn't exist still gives a four-line report with status 0 and zeros for
  // both values.
  RunResult r = run({u / program_path("lumo-netdev"), "no-such-interface0"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "0");
  EXPECT_EQ(lines[1], "0");
  EXPECT_NE(lines[2].find("load average: "), std::string::npos);
}

TEST(UnpackedPlugin, LoadsIntoTheRuleHostFromTheUnpackedDirectory) {
  Unpacked u("sporn-owner");
  ASSERT_TRUE(u.ok) << u.err;
  // The built rulehost loads the owner plug-in from the unpacked directory; uid "0" is shown back
  // as "root".
  RunResult r = run({sporn::test::built("rulehost"), "-d", u / SPORN_OWNER_PLUGIN_DIR, "-m", "owner", "--uid-owner",
                     "0", "!", "--cmd-owner", "sshd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "list: OWNER UID match root ! OWNER CMD match sshd \nsave: --uid-owner root ! --cmd-owner sshd \n");
}

}  // namespace
