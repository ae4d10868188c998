// Replays every seed file of a fuzz target's corpus folder through the
// target's LLVMFuzzerTestOneInput, without libFuzzer, so that the normal
// build's test suite runs every input the fuzzers were ever given or found.
// A target's checks abort on a finding, which fails the test.
// Usage: replay_TARGET CORPUS_DIR
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Not every target has one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

// The regular files of a folder, sorted, so that a failure names the same
// seed on every run.
std::vector<std::string> SeedFiles(const std::string &dir)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return files;
    }
    while (dirent *entry = readdir(d)) {
        std::string path = dir + "/" + entry->d_name;
        struct stat info;
        if (entry->d_name[0] != '.' && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            files.push_back(path);
        }
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

bool ReadFile(const std::string &path, std::string *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> seeds = SeedFiles(argv[1]);
    if (seeds.empty()) {
        std::fprintf(stderr, "no seed files in %s\n", argv[1]);
        return 1;
    }
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    // Targets may silence stdout: everything this prints goes to stderr.
    for (const std::string &seed : seeds) {
        std::string bytes;
        if (!ReadFile(seed, &bytes)) {
            std::fprintf(stderr, "cannot read %s\n", seed.c_str());
            return 1;
        }
        std::fprintf(stderr, "replay %s (%zu bytes)\n", seed.c_str(), bytes.size());
        // A copy of exactly the seed's size, as libFuzzer hands it over, so
        // that a read past its end is caught under the sanitizers.
        std::vector<uint8_t> data(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
    }
    std::fprintf(stderr, "%zu seeds replayed from %s\n", seeds.size(), argv[1]);
    return 0;
}
