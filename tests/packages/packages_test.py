#!/usr/bin/env python3
"""The packages `make package` makes, made afresh: the .deb into a scratch
directory, the zips where make leaves them.

    packages_test.py SOURCE_DIR BUILD_DIR

The Debian package: its files, its control fields, lintian without errors
and without hardening tags. The FreeDOS package: its layout, 8.3 names, the
LSM record, DOS text, and the programs as built; it fits a 1.44 MB floppy
with room to spare, and its SOURCES.ZIP builds QOBVIEW.COM on its own. The
Windows zip, when qobview.exe was built: its files as Windows text and the
program as built.
Every zip, and SOURCES.ZIP inside the FreeDOS package, read as FreeDOS's
package tools read them: local header after local header. The FreeDOS
package's DEMO.BAT and QOBVIEW.COM are played in DOSBox when it is there.

Exits 77 (skipped) when cpack or dpkg-deb is missing.
"""

import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import struct
import unittest
import zipfile
import zlib

SOURCE = BUILD = SCRATCH = FREEDOS_ZIP = WINDOWS_ZIP = None
# A 1.44 MB floppy: 80 tracks, 2 sides, 18 sectors of 512 bytes.
FLOPPY_BYTES = 1440 * 1024


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(qobview VERSION ([0-9.]+)", f.read()).group(1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def is_dos_text(data):
    return b"\r\n" in data and b"\n" not in data.replace(b"\r\n", b"")


LOCAL_HEADER = struct.Struct("<4sHHHHHIIIHH")


def walk_local_headers(data):
    """Reads a zip as FDINST and FDNPKG do: local header after local header
    from the start, each entry's length from its own header, the central
    directory never consulted. Returns the entries' names, or a list of
    what is wrong."""
    names, faults = [], []
    at = 0
    while data[at:at + 4] == b"PK\x03\x04":
        if at + LOCAL_HEADER.size > len(data):
            return None, ["a local header cut short at %d" % at]
        (_, _, flags, method, _, _, crc, packed, size, name_length,
         extra_length) = LOCAL_HEADER.unpack_from(data, at)
        start = at + LOCAL_HEADER.size + name_length + extra_length
        name = data[at + LOCAL_HEADER.size:at + LOCAL_HEADER.size + name_length].decode("cp437")
        body = data[start:start + packed]
        if flags & 0x0008:
            faults.append("%s: flag bit 3 (sizes in a data descriptor)" % name)
        if method not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            faults.append("%s: compression method %d" % (name, method))
        else:
            try:
                plain = zlib.decompress(body, -15) if method == zipfile.ZIP_DEFLATED else body
            except zlib.error as e:
                plain = None
                faults.append("%s: %d bytes from the header do not inflate: %s" %
                              (name, packed, e))
            if plain is not None and (len(plain), zlib.crc32(plain)) != (size, crc):
                faults.append("%s: header says %d bytes, CRC %08x; the data are %d bytes, "
                              "CRC %08x" % (name, size, crc, len(plain), zlib.crc32(plain)))
        names.append(name)
        at = start + packed
    if data[at:at + 4] != b"PK\x01\x02":
        faults.append("after %d entries, at %d: %r, not the central directory" %
                      (len(names), at, data[at:at + 4]))
    return names, faults


class LocalHeaders(unittest.TestCase):
    """Every zip the packages hold, read entry by entry from the local
    headers alone: each has its sizes and CRC there, no descriptor after it,
    and the walk reaches every entry the central directory lists."""

    def check_walk(self, label, data):
        names, faults = walk_local_headers(data)
        self.assertEqual([], faults, label)
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            self.assertEqual(archive.namelist(), names, label)

    def test_zips(self):
        zips = [name for name in (FREEDOS_ZIP, WINDOWS_ZIP) if os.path.isfile(name)]
        if not zips:
            self.skipTest("neither zip was made")
        for path in zips:
            with self.subTest(os.path.basename(path)):
                self.check_walk(os.path.basename(path), read(path))
            # The zips inside (the FreeDOS package's SOURCES.ZIP), read through
            # the central directory.
            with zipfile.ZipFile(path) as archive:
                for name in archive.namelist():
                    if name.upper().endswith(".ZIP"):
                        with self.subTest(name):
                            self.check_walk(name, archive.read(name))


class Debian(unittest.TestCase):
    def setUp(self):
        self.deb = os.path.join(SCRATCH, "qobview_%s_%s.deb" % (
            project_version(),
            subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                           text=True).stdout.strip()))
        self.assertTrue(os.path.isfile(self.deb), os.listdir(SCRATCH))

    def test_files(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        files = {line.split()[-1].lstrip(".") for line in listing.splitlines()
                 if not line.startswith("d")}
        wanted = {"/usr/bin/qobview", "/usr/bin/qobtar",
                  "/usr/share/man/man1/qobview.1.gz", "/usr/share/man/man1/qobtar.1.gz",
                  "/usr/share/doc/qobview/copyright", "/usr/share/doc/qobview/changelog.gz",
                  "/usr/share/lintian/overrides/qobview"}
        if os.path.isfile(os.path.join(BUILD, "dos", "QOBVIEW.COM")):
            wanted.add("/usr/share/qobview/dos/QOBVIEW.COM")
        self.assertEqual(wanted, files)

    def test_control(self):
        fields = {}
        for name in ("Package", "Version", "Maintainer", "Section", "Description", "Depends"):
            fields[name] = subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True,
                                          text=True).stdout.strip()
        self.assertEqual("qobview", fields["Package"])
        self.assertEqual(project_version(), fields["Version"])
        self.assertEqual("utils", fields["Section"])
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
        self.assertGreater(len(fields["Description"].splitlines()), 2)
        # qobtar links libarchive; dpkg-shlibdeps names the library's package.
        qobtar = os.path.join(BUILD, "qobtar")
        if os.path.isfile(qobtar) and read(qobtar)[:4] == b"\x7fELF":
            self.assertIn("libarchive", fields["Depends"])

    def test_lintian_finds_no_errors(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        result = subprocess.run(["lintian", "--allow-root", self.deb], capture_output=True,
                                text=True)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual([], errors, result.stdout + result.stderr)

    def test_programs_are_hardened(self):
        if not shutil.which("lintian") or not shutil.which("dpkg-buildflags"):
            self.skipTest("lintian or dpkg-buildflags is not installed")
        result = subprocess.run(["lintian", "--allow-root", "-I", "--pedantic", self.deb],
                                capture_output=True, text=True)
        tags = [line for line in result.stdout.splitlines() if "hardening-" in line]
        self.assertEqual([], tags, result.stdout + result.stderr)


class FreeDOS(unittest.TestCase):
    def setUp(self):
        path = FREEDOS_ZIP
        if not os.path.isfile(os.path.join(BUILD, "dos", "QOBVIEW.COM")):
            self.skipTest("QOBVIEW.COM was not built")
        self.zip = zipfile.ZipFile(path)
        self.files = {i.filename: i for i in self.zip.infolist() if not i.is_dir()}

    def test_layout_and_names(self):
        self.assertEqual({"APPINFO/QOBVIEW.LSM", "BIN/QOBVIEW.COM", "BIN/DEMO.BAT",
                          "DOC/QOBVIEW/README.TXT", "DOC/QOBVIEW/LICENSE.TXT",
                          "SOURCE/QOBVIEW/SOURCES.ZIP"}, set(self.files))
        for info in self.zip.infolist():
            for part in info.filename.rstrip("/").split("/"):
                self.assertRegex(part, r"^[A-Z0-9_]{1,8}(\.[A-Z0-9]{1,3})?$", "not 8.3")
            self.assertIn(info.compress_type, (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED))

    def test_programs_and_text(self):
        self.assertEqual(read(os.path.join(BUILD, "dos", "QOBVIEW.COM")),
                         self.zip.read("BIN/QOBVIEW.COM"))
        for name in ("APPINFO/QOBVIEW.LSM", "BIN/DEMO.BAT", "DOC/QOBVIEW/README.TXT",
                     "DOC/QOBVIEW/LICENSE.TXT"):
            self.assertTrue(is_dos_text(self.zip.read(name)), name + " is not CR LF text")
        self.assertIn(b"MIT License", self.zip.read("DOC/QOBVIEW/LICENSE.TXT"))

    def test_lsm_record(self):
        lines = self.zip.read("APPINFO/QOBVIEW.LSM").decode("ascii").split("\r\n")
        self.assertEqual(["Begin3", "End", ""], [lines[0], lines[-2], lines[-1]])
        fields = dict(line.split(":", 1) for line in lines[1:-2])
        self.assertEqual(["Title", "Version", "Entered-date", "Description", "Keywords",
                          "Author", "Maintained-by", "Primary-site", "Platforms",
                          "Copying-policy"], list(fields))
        self.assertEqual(project_version(), fields["Version"].strip())
        self.assertRegex(fields["Entered-date"].strip(), r"^\d{4}-\d\d-\d\d$")

    def test_demo_runs_in_dosbox_from_the_package(self):
        if not shutil.which("dosbox"):
            self.skipTest("DOSBox is not installed")
        with tempfile.TemporaryDirectory() as where:
            for name in ("QOBVIEW.COM", "DEMO.BAT"):
                with open(os.path.join(where, name), "wb") as f:
                    f.write(self.zip.read("BIN/" + name))
            dos = os.path.join(BUILD, "dos")
            result = subprocess.run(
                [sys.executable, os.path.join(SOURCE, "tests", "dos", "run_demo.py"),
                 "--program", os.path.join(where, "QOBVIEW.COM"),
                 "--batch", os.path.join(where, "DEMO.BAT"),
                 "--record", os.path.join(dos, "RECORD.COM"),
                 "--dump", os.path.join(dos, "DUMP.COM"),
                 "--session", os.path.join(SOURCE, "examples", "archive-session.sh"),
                 "--fixtures", os.path.join(SOURCE, "tests", "fixtures"),
                 "--work", os.path.join(where, "dosbox")], capture_output=True, text=True)
            self.assertEqual(0, result.returncode, result.stdout + result.stderr)

    def test_fits_a_floppy(self):
        """FDINST installs from the package's zip on a floppy: the zip goes on
        a 1.44 MB FAT12 disk, read back whole, with a tenth of the disk to
        spare."""
        if not (shutil.which("mformat") and shutil.which("mcopy") and shutil.which("mdir")):
            self.skipTest("mtools is not installed")
        size = os.path.getsize(FREEDOS_ZIP)
        with tempfile.TemporaryDirectory() as where:
            image = os.path.join(where, "floppy.img")
            mtools = dict(os.environ, MTOOLS_SKIP_CHECK="1")
            subprocess.run(["mformat", "-i", image, "-C", "-f", "1440", "::"], check=True,
                           capture_output=True, env=mtools)
            self.assertEqual(FLOPPY_BYTES, os.path.getsize(image))
            copied = subprocess.run(["mcopy", "-i", image, FREEDOS_ZIP, "::QOBVIEW.ZIP"],
                                    capture_output=True, text=True, env=mtools)
            self.assertEqual(0, copied.returncode, "QOBVIEW.zip, %d bytes, does not fit a "
                             "1.44 MB floppy: %s" % (size, copied.stderr.strip()))
            back = os.path.join(where, "back.zip")
            subprocess.run(["mcopy", "-i", image, "::QOBVIEW.ZIP", back], check=True,
                           capture_output=True, env=mtools)
            self.assertEqual(read(FREEDOS_ZIP), read(back))
            listing = subprocess.run(["mdir", "-i", image, "::"], check=True, capture_output=True,
                                     text=True, env=mtools).stdout
        free = int(re.search(r"([\d ]+) bytes free", listing).group(1).replace(" ", ""))
        self.assertGreaterEqual(free, FLOPPY_BYTES // 10,
                                "QOBVIEW.zip, %d bytes, leaves %d bytes of the floppy free" %
                                (size, free))

    def test_sources_build_the_program(self):
        """SOURCES.ZIP holds the DOS program's sources and not the whole
        project's; unpacked alone, it builds QOBVIEW.COM as the package has it."""
        with tempfile.TemporaryDirectory() as where:
            inner = os.path.join(where, "SOURCES.ZIP")
            with open(inner, "wb") as f:
                f.write(self.zip.read("SOURCE/QOBVIEW/SOURCES.ZIP"))
            with zipfile.ZipFile(inner) as archive:
                names = archive.namelist()
                archive.extractall(where)
            top = "qobview-%s/" % project_version()
            for name in ("CMakeLists.txt", "LICENSE", "cmake/install.cmake",
                         "src/platform/platform.h", "src/platform/dos/start.cpp",
                         "src/platform/dos/com.ld", "packaging/freedos/README.TXT"):
                self.assertIn(top + name, names)
            self.assertEqual([], [n for n in names if not n.startswith(top)])
            others = ("clients/", "tests/", "third_party/", "bench/", "docs/", "build", ".git")
            self.assertEqual([], [n for n in names if n[len(top):].startswith(others)])

            # The compiler the build here used for QOBVIEW.COM.
            with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
                compiler = re.search(r"^QOB_DOS_CXX:\w+=(.*)$", f.read(), re.M).group(1)
            build = os.path.join(where, "build")
            for command in (["cmake", "-S", os.path.join(where, top), "-B", build,
                             "-DQOB_DOS_CXX=" + compiler],
                            ["cmake", "--build", build, "--target", "qobview_com"]):
                result = subprocess.run(command, capture_output=True, text=True)
                self.assertEqual(0, result.returncode, "%s:\n%s%s" % (
                    " ".join(command), result.stdout[-3000:], result.stderr[-3000:]))
            self.assertEqual(self.zip.read("BIN/QOBVIEW.COM"),
                             read(os.path.join(build, "dos", "QOBVIEW.COM")))


class Windows(unittest.TestCase):
    def test_zip(self):
        exe = os.path.join(BUILD, "windows", "qobview.exe")
        if not os.path.isfile(exe):
            self.skipTest("qobview.exe was not built")
        archive = zipfile.ZipFile(WINDOWS_ZIP)
        self.assertEqual({"qobview.exe", "README.txt", "LICENSE.txt"},
                         {i.filename for i in archive.infolist() if not i.is_dir()})
        self.assertEqual(read(exe), archive.read("qobview.exe"))
        for name in ("README.txt", "LICENSE.txt"):
            self.assertTrue(is_dos_text(archive.read(name)), name + " is not CR LF text")


def make_packages():
    subprocess.run(["cmake", "--build", BUILD, "--target", "qob_package_files"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                    "-B", SCRATCH], check=True, cwd=BUILD, stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    SOURCE, BUILD = (os.path.abspath(a) for a in sys.argv[1:3])
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            sys.exit(77)
    with tempfile.TemporaryDirectory(prefix="qobview-packages.") as scratch:
        SCRATCH = scratch
        # The zips are made where `make package` leaves them.
        FREEDOS_ZIP = os.path.join(BUILD, "QOBVIEW.zip")
        WINDOWS_ZIP = os.path.join(BUILD, "qobview-%s-win64.zip" % project_version())
        make_packages()
        unittest.main(argv=[sys.argv[0], "-v"])
