/*
 * Starts a Node process with an S3 store for a test and stops it again with the object's lifetime.
 * The constructor returns only when the store answers a signed request or error() says why it does
 * not, so a test checks error() before using ClientOptions(). The process and this class
 * communicate through files named after the data directory: one gives the port, the other logs
 * uploaded parts for PartSizes.
 */
#pragma once

// Runs the object store of the tests, s3rver (npm, pinned in the package-lock
// beside this file, installed by scripts/bootstrap), on 127.0.0.1 with its
// data in a fresh directory.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/pkg/s3/s3.h"

extern char** environ;

namespace s3::testing {

// s3rver's built-in credentials.
inline constexpr const char* kAccessKey = "S3RVER";
inline constexpr const char* kSecretKey = "S3RVER";

inline std::string TestingDir() { return std::string(SFU_SOURCE_DIR) + "/tools/pkg/s3/testing"; }
// Used only to see whether the package is installed; the script that runs is s3rver_runner.js.
inline std::string S3rverScript() { return TestingDir() + "/node_modules/s3rver/package.json"; }

class S3rver {
 public:
  // Empty error() when the server answers; otherwise the test ends with
  // REAL_PEER_MISSING(error()).
  S3rver() {
    if (::access(S3rverScript().c_str(), R_OK) != 0) {
      error_ = "s3rver not installed";
      return;
    }
    // The process ID separates test programs running at once, and the counter separates stores
    // within one program. Whatever an earlier process with the same ID left in the directory is
    // removed first.
    dir_ = std::filesystem::temp_directory_path() / ("s3rver_" + std::to_string(::getpid()) + "_" + std::to_string(++Counter()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Port 0: the runner binds a free port and writes it to <dir>.port.
    std::vector<std::string> args = {"node", TestingDir() + "/s3rver_runner.js", dir_.string(), "0"};
    // argv points into the strings of args, which must stay unchanged until the spawn. The list
    // has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", nullptr, nullptr, argv.data(), environ) != 0) {
      error_ = "cannot start node";
      pid_ = -1;
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each round checks that the child still runs, then reads the port, then sends a request, and
    // goes on to the next step only if the one before succeeded.
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has already reaped the child, and its ID may be reused, so the destructor must
        // not signal it.
        pid_ = -1;
        error_ = "s3rver exited before it listened";
        return;
      }
      if (port_ == 0) {
        std::ifstream in(dir_.string() + ".port");
        // The file may not exist yet or may still be empty. Setting 0 again keeps the loop reading
        // it.
        if (!(in >> port_)) port_ = 0;
      }
      if (port_ == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      auto c = Client::New(ClientOptions());
      // The bucket need not exist: a 404 is the valid answer false, so ok() shows only that the
      // store replies.
      if (c.ok() && (*c)->BucketExists("probe").ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "s3rver did not answer";
  }
  ~S3rver() {
    // Also stops a child that never answered in time. Waiting for its exit comes before the
    // removal, so the store no longer writes to the directory.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
      std::filesystem::remove(dir_.string() + ".parts.log");
      std::filesystem::remove(dir_.string() + ".port");
    }
  }

  // Sizes of the parts uploaded for bucket/object, in upload order.
  std::vector<size_t> PartSizes(const std::string& bucket, const std::string& object) const {
    std::vector<size_t> sizes;
    std::ifstream in(dir_.string() + ".parts.log");
    std::string line;
    // The tab ends the name, so object "a" does not match "ab". The size is the number after the
    // last tab; without a log file the result is empty.
    std::string prefix = bucket + "/" + object + "\t";
    while (std::getline(in, line)) {
      if (!line.starts_with(prefix)) continue;
      sizes.push_back(std::stoul(line.substr(line.rfind('\t') + 1)));
    }
    return sizes;
  }

  const std::string& error() const { return error_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  Options ClientOptions() const {
    Options o;
    o.endpoint = endpoint();
    o.accessKey = kAccessKey;
    o.secretKey = kSecretKey;
    return o;
  }

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace s3::testing
