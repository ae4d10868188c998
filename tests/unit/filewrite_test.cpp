// The frame's file replacement on real files: what an unfinished or failed
// write leaves in the folder, what a finished one keeps of the old file.
#include "../kit/testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// An old file of `bytes` with the permission bits `mode`.
void WriteFile(const std::string &path, const std::string &bytes, mode_t mode)
{
    ASSERT_TRUE(kit::WriteFile(path, bytes)) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

mode_t Bits(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The names in a folder, hidden ones included, sorted.
std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The cores' Tcl, which FileReplacement calls from its construction on.
class FileReplacementTest : public testing::Test {
protected:
    void SetUp() override { kit::Interp(); }
};

void Put(Tcl_Channel chan, const std::string &bytes)
{
    ASSERT_EQ(Tcl_Write(chan, bytes.data(), Tcl_Size(bytes.size())), Tcl_Size(bytes.size()));
}

TEST_F(FileReplacementTest, AnUnfinishedWriteLeavesTheOldFileAndNothingElse)
{
    kit::TempDir dir;
    const std::string path = dir.path + "/old.raw";
    WriteFile(path, "old bytes", 0600);
    {
        FileReplacement file;
        kit::ResetResult();
        Tcl_Channel chan = file.Open(kit::Interp(), path.c_str());
        ASSERT_NE(chan, nullptr) << kit::Result();
        Put(chan, "new bytes that never land");
        ASSERT_EQ(Tcl_Flush(chan), TCL_OK);
        // The bytes are in a file of their own beside the old one.
        EXPECT_EQ(Names(dir.path).size(), 2u);
        EXPECT_EQ(kit::ReadFile(path), "old bytes");
    }
    EXPECT_EQ(kit::ReadFile(path), "old bytes");
    EXPECT_EQ(Names(dir.path), std::vector<std::string>{"old.raw"});
}

TEST_F(FileReplacementTest, AFailedRenameRemovesTheNewFile)
{
    // The name turns into a folder with a file in it meanwhile: nothing can
    // be renamed over that.
    kit::TempDir dir;
    const std::string path = dir.path + "/out.raw";
    FileReplacement file;
    kit::ResetResult();
    Tcl_Channel chan = file.Open(kit::Interp(), path.c_str());
    ASSERT_NE(chan, nullptr) << kit::Result();
    Put(chan, "bytes");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    WriteFile(path + "/inside", "x", 0644);
    EXPECT_EQ(file.Finish(kit::Interp(), "RAW", path.c_str()), TCL_ERROR);
    EXPECT_EQ(kit::Result(), "RAW handler: error writing \"" + path + "\": " + Tcl_ErrnoMsg(EISDIR) + "\n");
    EXPECT_EQ(kit::ErrorCode(), "QUILL RAW WRITE");
    EXPECT_EQ(Names(dir.path), std::vector<std::string>{"out.raw"});
    EXPECT_EQ(Names(path), std::vector<std::string>{"inside"});
}

TEST_F(FileReplacementTest, AFinishedWriteTakesTheOldFilesPlaceWithItsBits)
{
    kit::TempDir dir;
    const std::string path = dir.path + "/kept.raw";
    for (mode_t bits : {0600, 0755, 0604, 0666}) {
        WriteFile(path, "old bytes, longer than the new", bits);
        FileReplacement file;
        kit::ResetResult();
        Tcl_Channel chan = file.Open(kit::Interp(), path.c_str());
        ASSERT_NE(chan, nullptr) << kit::Result();
        Put(chan, std::string("new\0\r\n\x1a", 7));
        ASSERT_EQ(file.Finish(kit::Interp(), "RAW", path.c_str()), TCL_OK) << kit::Result();
        EXPECT_EQ(kit::ReadFile(path), std::string("new\0\r\n\x1a", 7)) << bits;
        EXPECT_EQ(Bits(path), bits);
        EXPECT_EQ(Names(dir.path), std::vector<std::string>{"kept.raw"});
    }
    // A new name gets 0644 less the umask, as Tcl opens files.
    const mode_t mask = umask(0);
    umask(mask);
    const std::string fresh = dir.path + "/fresh.raw";
    FileReplacement file;
    Tcl_Channel chan = file.Open(kit::Interp(), fresh.c_str());
    ASSERT_NE(chan, nullptr) << kit::Result();
    Put(chan, "x");
    ASSERT_EQ(file.Finish(kit::Interp(), "RAW", fresh.c_str()), TCL_OK) << kit::Result();
    EXPECT_EQ(Bits(fresh), 0644u & ~mask);
}

TEST_F(FileReplacementTest, FlushWrittenOnlyFlushesChannels)
{
    kit::ByteSink sink;
    StreamHandle handle = kit::SinkHandle(&sink);
    EXPECT_TRUE(FlushWritten(&handle));
}

}  // namespace
