/*
 * Encrypts and decrypts small secrets with AES-256-GCM under a key file that belongs to the
 * current user. Both public functions check their input size, load the key through load_key into a
 * self-wiping Key, and then run one OpenSSL cipher context over the blob layout. Only protecting
 * may create the key; after creation the file is opened again and read through the same checks as
 * an existing one. Failures leave as IoError, with descriptors, contexts and key bytes released by
 * destructors.
 */
#include "common/platform/data_protection.h"

#include "common/errors.h"
#include "common/uuid.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace vantor::common {

namespace {

// The header is both compared on unprotect and authenticated by the tag, so changing it makes
// existing blobs unreadable.
constexpr std::string_view kHeader = "VDP1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr const char* kKeyFileName = "data-protection.key";

// Messages name the step, never a key, a path's content or plain text.
IoError failure(const char* what, std::errc code) {
  return IoError(std::string("data protection: ") + what, std::make_error_code(code));
}

// Callers pass errno as an argument, so it is captured before the string building here can change
// it.
IoError failure_errno(const char* what, int err) {
  return IoError(std::string("data protection: ") + what + ": " + std::strerror(err),
                 std::error_code(err, std::generic_category()));
}

// A key that is wiped when it goes out of scope.
struct Key {
  // Copying is deleted so that no second copy of the key escapes the wipe; functions fill a
  // caller's Key by reference instead.
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Closes the descriptor on normal exit and when a check such as those in read_key throws.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// A variable that is set but empty counts as unset, so callers may look at the first character
// without a length check.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The first usable source wins. XDG_CONFIG_HOME and HOME are skipped unless absolute, since a
// relative value would make the key depend on the working directory; VANTOR_DATA_KEY_DIR is taken
// as given.
std::filesystem::path key_dir() {
  if (auto dir = env_text("VANTOR_DATA_KEY_DIR")) return std::filesystem::path(*dir);
  if (auto config = env_text("XDG_CONFIG_HOME"); config && (*config)[0] == '/') {
    return std::filesystem::path(*config) / "vantor-recorder";
  }
  std::optional<std::string> home = env_text("HOME");
  if (!home || (*home)[0] != '/') {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, and the fixed size is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The effective user is looked up, the same identity that read_key demands as the file's
    // owner. The strings in `pw` point into `buffer`, so the folder is copied into `home` before
    // the buffer goes away.
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      throw failure("no home folder for the key", std::errc::no_such_file_or_directory);
    }
    home = found->pw_dir;
  }
  return std::filesystem::path(*home) / ".config" / "vantor-recorder";
}

// Creates `dir` and its missing parents; folders created here are 0700.
void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path current;
  // Builds the path one part at a time: "/a/b" tries "/", "/a" and "/a/b". Folders that exist give
  // EEXIST and keep their permissions.
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      throw failure_errno("cannot create the key folder", errno);
    }
  }
  // EEXIST is also reported for a plain file of that name, so the final path must still prove to
  // be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw failure_errno("cannot open the key folder", errno);
  if (!S_ISDIR(st.st_mode))
    throw failure("the key folder is not a folder", std::errc::not_a_directory);
}

// Reads the key from an open key file after checking that only its owner,
// the current user, can reach it.
void read_key(int fd, Key& key) {
  struct stat st {};
  // Inspecting the open descriptor rather than the path ensures that the file checked is the one
  // read below.
  if (::fstat(fd, &st) != 0) throw failure_errno("cannot inspect the key", errno);
  // The mask 077 covers all group and other bits: 0600 leaves 0 and passes, while 0640 leaves 040
  // and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw failure("the key file is not private to this user", std::errc::permission_denied);
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    throw failure("the key file is damaged", std::errc::invalid_argument);
  }
  std::size_t done = 0;
  // read may return fewer bytes than asked, so the loop continues from `done`. A return of 0 means
  // the file ended before 32 bytes.
  while (done < kKeySize) {
    ssize_t n = ::read(fd, key.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure_errno("cannot read the key", errno);
    if (n == 0) throw failure("the key file is damaged", std::errc::invalid_argument);
    done += static_cast<std::size_t>(n);
  }
}

// Writes a new random key under a temporary name and links it to the key
// file's name. link() never replaces an existing file, so when two processes
// race, the first link wins and both then read that one key.
void create_key(const std::filesystem::path& dir, const std::filesystem::path& file) {
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    throw failure("no random bytes for the key", std::errc::io_error);
  }
  // The temporary file sits in the key's own folder because a hard link cannot cross file systems.
  // Its random name keeps racing processes apart, and O_EXCL refuses a name already in use.
  std::filesystem::path temp = dir / (std::string(".key-") + random_uuid_hex().substr(0, 12));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw failure_errno("cannot create the key", errno);
  // Errors are remembered rather than thrown, so that the temporary file is removed before the
  // failure is reported.
  int err = 0;
  {
    FdCloser closer{fd};
    std::size_t done = 0;
    while (done < kKeySize && err == 0) {
      ssize_t n = ::write(fd, key.bytes.data() + done, kKeySize - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        err = errno;
      else
        done += static_cast<std::size_t>(n);
    }
    // The key's bytes are flushed before the link makes them visible under the final name;
    // otherwise a crash could leave a named but incomplete key.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
  }
  // EEXIST counts as success: another process has already stored a key, and this one is dropped
  // with its temporary file.
  if (err == 0 && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) err = errno;
  ::unlink(temp.c_str());
  if (err != 0) throw failure_errno("cannot store the key", err);
  // Flushing the folder makes the new name durable. This is best effort, since the key is already
  // usable, so failures are ignored.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

enum class KeyUse { ProtectCreating, UnprotectExisting };

void load_key(KeyUse use, Key& key) {
  std::filesystem::path dir = key_dir();
  std::filesystem::path file = dir / kKeyFileName;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only a missing file leads to creation; any other open error is reported. Unprotecting never
  // creates a key, as a new one could not open an existing blob.
  if (fd < 0 && errno == ENOENT && use == KeyUse::ProtectCreating) {
    create_private_dirs(dir);
    create_key(dir, file);
    // The file is read back instead of keeping the generated bytes, because the key that won a
    // race may be another process's.
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) throw failure_errno("cannot open the key", errno);
  FdCloser closer{fd};
  read_key(fd, key);
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string protect_for_user(std::string_view plain) {
  // The blob adds 4 + 12 + 16 = 32 bytes, so this limit keeps its size within the INT32_MAX that
  // unprotect_for_user accepts and the lengths within int.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - 64) {
    throw failure("data too large", std::errc::value_too_large);
  }
  Key key;
  load_key(KeyUse::ProtectCreating, key);
  // Each call draws a new nonce, because GCM loses its protection when a nonce repeats under one
  // key. Equal plain texts therefore give different blobs.
  std::array<unsigned char, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    throw failure("no random bytes for the nonce", std::errc::io_error);
  }
  std::string out;
  // For 10 plain bytes the blob is 42 long: header at 0, nonce at 4, cipher text at 16 and tag at
  // 26.
  out.resize(kHeader.size() + kNonceSize + plain.size() + kTagSize);
  std::memcpy(out.data(), kHeader.data(), kHeader.size());
  std::memcpy(out.data() + kHeader.size(), nonce.data(), kNonceSize);
  auto* cipher_text = reinterpret_cast<unsigned char*>(out.data() + kHeader.size() + kNonceSize);

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // The order matters: choose the cipher, set the nonce length, then give key and nonce. The
  // update with a null output only authenticates the header, and the next one overwrites its
  // `len`. The tag can be fetched only after the final step and lands right behind the cipher
  // text.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kHeader),
                        static_cast<int>(kHeader.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher_text, &len, bytes(plain),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipher_text + len, &final_len) == 1 &&
      static_cast<std::size_t>(len + final_len) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher_text + plain.size()) ==
          1;
  if (!ok) throw failure("encryption failed", std::errc::io_error);
  return out;
}

std::string unprotect_for_user(std::string_view blob) {
  // The smallest valid blob is 32 bytes, from an empty plain text. Checking this first keeps the
  // size subtraction below from wrapping, and a malformed blob is refused before the key file is
  // touched.
  if (blob.size() < kHeader.size() + kNonceSize + kTagSize ||
      blob.substr(0, kHeader.size()) != kHeader ||
      blob.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw failure("not a protected blob", std::errc::invalid_argument);
  }
  Key key;
  load_key(KeyUse::UnprotectExisting, key);
  const unsigned char* nonce = bytes(blob) + kHeader.size();
  const unsigned char* cipher_text = nonce + kNonceSize;
  // A 42-byte blob gives 42 - 4 - 12 - 16 = 10 bytes of cipher text, with the tag directly after
  // them.
  std::size_t cipher_size = blob.size() - kHeader.size() - kNonceSize - kTagSize;
  // The tag is handed to OpenSSL through a non-const pointer.
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), cipher_text + cipher_size, kTagSize);

  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // Mirrors the encryption steps, with the same header authenticated first. The expected tag must
  // be set before the final step, which compares it and fails on a mismatch; until then the bytes
  // in `plain` are unverified.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kHeader),
                        static_cast<int>(kHeader.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, cipher_text, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) == 1;
  if (!ok) {
    // Whatever was decrypted before the tag check failed is not released.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw failure("the blob was made under another key or was changed",
                  std::errc::permission_denied);
  }
  return plain;
}

}  // namespace vantor::common
