// Checking a large update against its minisign signature, in both forms (the legacy "Ed"
// signs the file itself, "ED" its digest): time, the private memory the check adds (RssAnon,
// read every millisecond from the checking child) and its peak resident size, which counts
// the file's pages read through the page cache too. Run: build/bench/minisign_bench [MiB].
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/minisign.hpp"
#include "support/minisign_key.hpp"
#include "support/temp_dir.hpp"

namespace {

// A field of /proc/<pid>/status in KiB, or -1.
long status_kib(pid_t pid, const char* field) {
    std::string status = support::read_file("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::char_traits<char>::length(field) + 1);
}

struct Run {
    double ms = 0;
    long anon_added_kib = 0;
    long max_rss_kib = 0;
    bool verified = false;
};

Run check_in_child(const shell::minisign::PublicKey& key, const shell::minisign::Signature& sig,
                   const std::filesystem::path& file) {
    auto began = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        int code = 1;
        try {
            shell::minisign::verify_fd(key, sig, fd);
            code = 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "check failed: %s\n", e.what());
        }
        _exit(code);
    }
    long base = status_kib(pid, "RssAnon"), peak = base;
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        long now = status_kib(pid, "RssAnon");
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Run r;
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    r.anon_added_kib = peak - base;
    r.max_rss_kib = usage.ru_maxrss;
    r.verified = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const off_t size = off_t(mib) << 20;
    support::TempDir dir("velmora-bench");
    std::filesystem::path file = dir / "big.AppImage";
    // Written out, not sparse: the pages come from the disk's cache as a real download's do.
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::string block(1 << 20, '\0');
        for (off_t i = 0; i < size; i += off_t(block.size())) {
            for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i >> 20);
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
        }
        close(fd);
    }
    support::MinisignKey key;
    auto pub = shell::minisign::parse_public_key(key.public_key());
    std::printf("file: %ld MiB\n", mib);
    for (auto format : {support::MinisignKey::Format::Legacy, support::MinisignKey::Format::Prehashed}) {
        auto sig = shell::minisign::parse_signature(key.signature_of_file(file, format));
        Run r = check_in_child(pub, sig, file);
        std::printf("%-9s %s  %8.0f ms  private memory added %7ld KiB  peak resident %8ld KiB\n",
                    format == support::MinisignKey::Format::Legacy ? "legacy" : "prehashed",
                    r.verified ? "verified" : "FAILED  ", r.ms, r.anon_added_kib, r.max_rss_kib);
    }
    return 0;
}
