/*
 * Keeps the device's Ed25519 identity on disk, chooses the credential for a gateway and signs the
 * proof that goes with a connect. DeviceIdentityCell loads the file on the first identity_and_auth
 * and keeps the result behind its mutex; until then update_identity fails and stored_auth_for
 * gives nothing. Loading creates a missing file, sets a damaged one aside before making a new
 * identity, and leaves a record of another version untouched. Writing goes through a temporary
 * file and a rename, and the copy in memory changes only after that succeeds. Secret texts and
 * keys are held in types that zero their memory on release.
 */
#include "connection/device_identity.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"

namespace gateway_ws {

namespace fs = std::filesystem;

namespace {

// Everything that holds a copy of a secret goes through here before its memory is given back.
void wipe_bytes(void* data, std::size_t size) noexcept {
  // sodium_memzero is used because a compiler may drop a plain memset on memory that is about to
  // be freed. The size check keeps a possibly null pointer of an empty buffer out of the call.
  if (size != 0) sodium_memzero(data, size);
}

// Parsed records hold their own copies of the secret texts.
void wipe_json(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    // Iterating over an object visits its values, so strings at any depth are wiped in place while
    // member names stay as they are.
    for (auto& element : value) wipe_json(element);
  }
}

// ordered_json is a type of its own, so it needs its own overload; JsonWiper reaches the right one
// through its template parameter.
void wipe_json(nlohmann::ordered_json& value) noexcept {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& element : value) wipe_json(element);
  }
}

// Wipes a record on the way out of a scope, early returns included. It holds a reference, so it
// must be declared after the value it wipes: locals are destroyed in reverse order, and the value
// must still be alive.
template <class J>
struct JsonWiper {
  J& value;
  ~JsonWiper() { wipe_json(value); }
};

// Wipes whatever buffer the string has when the scope ends. A buffer that the string gave up
// earlier by growing is out of its reach, which is why the users of this type give the string its
// full size first or do not let it grow.
struct StringWiper {
  std::string& text;
  ~StringWiper() { wipe(text); }
};

std::string trimmed(std::string_view text) { return std::string(base::trim_white_space(text)); }

std::expected<std::uint64_t, std::string> unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to an unsigned type would become a huge time, so a clock set before 1970
  // is refused.
  if (since_epoch.count() < 0) return std::unexpected("Could not read system time: the clock is before the Unix epoch");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// The Ed25519 public key and the 64-byte signing key of a seed; the signing key is wiped when released.
struct SigningKey {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};

  explicit SigningKey(const KeyBytes& seed) {
    // libsodium has to be initialised before its other functions are used.
    base::ensure_sodium();
    // The key pair follows entirely from the seed: the same 32 bytes give the same pair each time.
    // That is why storing the seed is enough and why decode_identity can check a stored public key
    // against it.
    crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.bytes.data());
  }
  // Deleting the copy operations also suppresses the implicit moves, so the secret array exists in
  // one place and one destructor clears it.
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey() { wipe_bytes(secret.data(), secret.size()); }
};

std::string inspect_error(int err) {
  return fmt::format("Could not inspect Gateway device identity: {}", base::os_error_text(err));
}

std::string read_error(int err) {
  return fmt::format("Could not read Gateway device identity: {}", base::os_error_text(err));
}

std::string version_sentence(std::uint8_t stored) {
  // fmt prints a std::uint8_t as a number, not as a character.
  return fmt::format(
      "Gateway device identity was written by a different version of Tarnwick (identity version {}; this build "
      "supports {}); this build will not replace it.",
      stored, kIdentityVersion);
}

// The two lists serve the two passes of decode_identity, first the version alone and then the
// whole record.
constexpr std::array<std::string_view, 1> kVersionFields{"version"};
constexpr std::array<std::string_view, 7> kIdentityFields{
    "version", "deviceId", "publicKey", "privateKey", "createdAtMs", "deviceToken", "deviceTokenGateway"};

std::string invalid(const base::json::JsonError& error) {
  return fmt::format("Gateway device identity is invalid: {}", error.message);
}

// Reads the fields of an identity record; the key and token checks come after.
std::expected<GatewayDeviceIdentity, std::string> read_record(const nlohmann::json& value) {
  // Fields are read one after another, and the first that is missing or of the wrong type ends the
  // reading with its error. Nothing is checked here beyond presence and type.
  auto reader = base::json::RecordReader::open(
      value, base::json::RecordShape{.expecting = "struct GatewayDeviceIdentity", .fields = kIdentityFields});
  if (!reader) return std::unexpected(invalid(reader.error()));
  GatewayDeviceIdentity identity;
  auto version = reader->required<std::uint8_t>("version");
  if (!version) return std::unexpected(invalid(version.error()));
  identity.version = *version;
  auto device_id = reader->required<std::string>("deviceId");
  if (!device_id) return std::unexpected(invalid(device_id.error()));
  identity.device_id = std::move(*device_id);
  auto public_key = reader->required<std::string>("publicKey");
  if (!public_key) return std::unexpected(invalid(public_key.error()));
  identity.public_key = std::move(*public_key);
  auto private_key = reader->required<std::string>("privateKey");
  if (!private_key) return std::unexpected(invalid(private_key.error()));
  // The text moves into a type that wipes itself; the copy still in the parsed value is cleared by
  // the wiper in decode_identity.
  identity.private_key = SecretText(std::move(*private_key));
  auto created_at = reader->required<std::uint64_t>("createdAtMs");
  if (!created_at) return std::unexpected(invalid(created_at.error()));
  identity.created_at_ms = *created_at;
  auto token = reader->optional<std::string>("deviceToken");
  if (!token) return std::unexpected(invalid(token.error()));
  // Two layers: the outer result failed if the field could not be read, and the inner optional is
  // empty if the record has no token.
  if (*token) {
    identity.device_token = SecretText(std::move(**token));
  }
  auto gateway = reader->optional<std::string>("deviceTokenGateway");
  if (!gateway) return std::unexpected(invalid(gateway.error()));
  // Whether token and gateway come as a pair is decided later, in decode_identity.
  identity.device_token_gateway = std::move(*gateway);
  return identity;
}

}  // namespace

// ---- secrets ----------------------------------------------------------------------------------------------

void wipe(std::string& text) noexcept {
  // Bytes past the size may still hold an earlier, longer value.
  text.resize(text.capacity());
  // Growing to the capacity does not reallocate, so this clears the string's entire current
  // buffer, including the part past its earlier size.
  wipe_bytes(text.data(), text.size());
  text.clear();
}

// A moved-from short string keeps its bytes in the inline buffer, so the source is wiped as well.
SecretText::SecretText(SecretText&& other) noexcept : value_(std::move(other.value_)) { wipe(other.value_); }

SecretText& SecretText::operator=(const SecretText& other) {
  // Without this check, assigning a value to itself would wipe the source before it is copied.
  if (this != &other) {
    // The old secret goes first, since the assignment may free its buffer to make room for a
    // longer text.
    wipe(value_);
    value_ = other.value_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe(value_);
    value_ = std::move(other.value_);
    // What a move leaves in the source is unspecified, and for short strings the bytes are still
    // there.
    wipe(other.value_);
  }
  return *this;
}

SecretText::~SecretText() { wipe(value_); }

KeyBytes::~KeyBytes() { wipe_bytes(bytes.data(), bytes.size()); }

// ---- credential -------------------------------------------------------------------------------------------

CredentialKind GatewayAuth::kind() const noexcept {
  // The case numbers are positions in the variant's list of alternatives. Reordering that list
  // would change the answers without a compile error, so the two must be kept in step.
  switch (value_.index()) {
    case 0:
      return CredentialKind::DeviceToken;
    case 1:
      return CredentialKind::Token;
    case 2:
      return CredentialKind::Password;
    default:
      return CredentialKind::None;
  }
}

// The view points into the secret held by this object, so it must not outlive the object or a
// change to it. Without a credential it is empty.
std::string_view GatewayAuth::text() const noexcept {
  if (const auto* v = std::get_if<DeviceToken>(&value_)) return v->text.view();
  if (const auto* v = std::get_if<Token>(&value_)) return v->text.view();
  if (const auto* v = std::get_if<Password>(&value_)) return v->text.view();
  return {};
}

std::optional<nlohmann::json> GatewayAuth::json() const {
  const char* key = nullptr;
  switch (kind()) {
    case CredentialKind::DeviceToken:
      key = "deviceToken";
      break;
    case CredentialKind::Token:
      key = "token";
      break;
    case CredentialKind::Password:
      key = "password";
      break;
    case CredentialKind::None:
      // No credential means no object at all, so that connect_params can leave the auth key out.
      return std::nullopt;
  }
  nlohmann::json out = nlohmann::json::object();
  out[key] = std::string(text());
  return out;
}

GatewayAuth GatewayDeviceIdentityStore::select_auth(std::string_view url, const std::optional<std::string>& token,
                                                    const std::optional<std::string>& password) const {
  // Order of preference: the device token saved for this gateway, the password, the shared token,
  // nothing. The address is compared byte for byte, so a trailing slash is enough to miss. With a
  // token saved for another gateway, a password of blanks and a shared token written as " t ", the
  // choice falls through to Token with the text t.
  if (identity.device_token && identity.device_token_gateway && *identity.device_token_gateway == url) {
    std::string stored = trimmed(identity.device_token->view());
    // A stored token of white space alone counts as absent, and the search goes on.
    if (!stored.empty()) return GatewayAuth::DeviceToken{SecretText(std::move(stored))};
  }
  if (password) {
    std::string text = trimmed(*password);
    if (!text.empty()) return GatewayAuth::Password{SecretText(std::move(text))};
  }
  if (token) {
    std::string text = trimmed(*token);
    if (!text.empty()) return GatewayAuth::Token{SecretText(std::move(text))};
  }
  return GatewayAuth::None{};
}

// ---- signing ----------------------------------------------------------------------------------------------

std::string device_payload_v3(std::string_view device_id, std::span<const std::string> scopes, std::uint64_t signed_at,
                              const GatewayAuth& auth, std::string_view nonce) {
  std::string joined_scopes;
  for (const auto& scope : scopes) {
    // Commas go between scopes only, as in operator.admin,operator.read. The caller's order is
    // kept, so the same scopes in another order would give another signature.
    if (!joined_scopes.empty()) joined_scopes.push_back(',');
    joined_scopes += scope;
  }
  // A password never reaches the signed text; only token credentials are bound into the proof.
  const bool token_bound = auth.kind() == CredentialKind::DeviceToken || auth.kind() == CredentialKind::Token;
  // With a password or no credential the field is empty but its bars remain, so the text has
  // eleven fields in every case and the nonce keeps its position.
  const std::string_view credential = token_bound ? auth.text() : std::string_view{};
  // Platform and device family are trimmed and put in lower case for the signed text, while
  // client_block sends the constants as they are.
  return fmt::format("v3|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", device_id, kClientId, kClientMode, kOperatorRole,
                     joined_scopes, signed_at, credential, nonce,
                     base::ascii_lowercase(base::trim_white_space(kClientPlatform)),
                     base::ascii_lowercase(base::trim_white_space(kClientDeviceFamily)));
}

std::expected<nlohmann::json, std::string> GatewayDeviceIdentity::signed_device_with_scopes(
    const GatewayAuth& auth, std::string_view nonce, std::uint64_t signed_at,
    std::span<const std::string> scopes) const {
  // The stored private key is the 32-byte seed in Base64; the 64-byte signing key is derived again
  // for each proof and wiped on return.
  auto seed = gateway_device_identity::decode_key(private_key.view(), "private");
  if (!seed) return std::unexpected(std::move(seed.error()));
  std::string payload = device_payload_v3(device_id, scopes, signed_at, auth, nonce);
  StringWiper payload_wiper{payload};  // it may carry the token
  const SigningKey key(*seed);
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  // The length output is null because a detached Ed25519 signature has a fixed size, that of the
  // array above.
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), key.secret.data());
  // The payload itself is not part of the proof. Whoever verifies it has to rebuild the text, so
  // the nonce and the signing time are repeated here.
  nlohmann::json proof = nlohmann::json::object();
  proof["id"] = device_id;
  proof["nonce"] = std::string(nonce);
  // The proof uses the URL alphabet without padding, while the file holds the standard alphabet
  // with padding; the key bytes are the same. This key comes from the seed, not from the stored
  // public key text.
  proof["publicKey"] = base::base64url_unpadded(base::ByteView(key.public_key));
  proof["signature"] = base::base64url_unpadded(base::ByteView(signature));
  proof["signedAt"] = signed_at;
  return proof;
}

// ---- the file ---------------------------------------------------------------------------------------------

namespace gateway_device_identity {

std::expected<KeyBytes, std::string> decode_key(std::string_view text, std::string_view label) {
  auto decoded = base::base64_decode_standard_strict(text);
  if (!decoded) return std::unexpected(fmt::format("Gateway device {} key is invalid.", label));
  KeyBytes key;
  // The length is compared before anything is copied, since the array has a fixed size. The
  // decoded bytes are wiped on both outcomes, and only then is a wrong length reported.
  const bool fits = decoded->size() == key.bytes.size();
  if (fits) std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
  wipe_bytes(decoded->data(), decoded->size());
  if (!fits) return std::unexpected(fmt::format("Gateway device {} key has the wrong length.", label));
  return key;
}

std::string device_id(std::span<const std::uint8_t, 32> public_key) {
  // The fingerprint is the SHA-256 of the raw key bytes, not of their Base64 text, and has 64
  // hexadecimal digits.
  return base::sha256_hex(base::ByteView(public_key.data(), public_key.size()));
}

std::expected<GatewayDeviceIdentity, std::string> generate_identity() {
  KeyBytes seed;
  std::size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so the loop continues at
  // the first unfilled byte until the seed is complete. Any error other than EINTR ends the
  // attempt, and no identity is made from a partly filled seed.
  while (filled < seed.bytes.size()) {
    const ssize_t n = ::getrandom(seed.bytes.data() + filled, seed.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Could not generate Gateway device identity: {}", base::os_error_text(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  const SigningKey key(seed);
  auto created_at = unix_millis_now();
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  GatewayDeviceIdentity identity;
  identity.version = kIdentityVersion;
  // Fingerprint and public key text both come from the pair just derived, so the new record meets
  // the consistency checks that decode_identity makes on the next load.
  identity.device_id = device_id(key.public_key);
  identity.public_key = base::base64_standard_padded(base::ByteView(key.public_key));
  // The seed is what gets stored, not the longer signing key. A new identity has no device token
  // yet.
  identity.private_key = SecretText(base::base64_standard_padded(base::ByteView(seed.bytes)));
  identity.created_at_ms = *created_at;
  return identity;
}

std::expected<GatewayDeviceIdentity, DecodeError> decode_identity(std::string_view bytes) {
  // The kind of error decides the fate of the file: Invalid makes load_or_create set it aside and
  // start afresh, while UnsupportedVersion makes it stop and leave the file alone.
  const auto damaged = [](std::string message) {
    return std::unexpected(DecodeError{.kind = DecodeError::Kind::Invalid, .message = std::move(message)});
  };
  auto parsed = base::json::parse(bytes);
  if (!parsed) return damaged(invalid(parsed.error()));
  // Placed right after the parse succeeded, so that each later return also clears the private key
  // and token in the parsed tree.
  JsonWiper<nlohmann::json> parsed_wiper{*parsed};

  // The version alone first, so that a record of another version is recognised before its fields are read.
  auto version_reader = base::json::RecordReader::open(
      *parsed, base::json::RecordShape{.expecting = "struct StoredGatewayIdentityVersion", .fields = kVersionFields});
  if (!version_reader) return damaged(invalid(version_reader.error()));
  auto version = version_reader->required<std::uint8_t>("version");
  if (!version) return damaged(invalid(version.error()));
  // A record of another version may have other fields. Read with the full shape first, it could be
  // taken for damaged and be replaced.
  if (*version != kIdentityVersion) {
    return std::unexpected(DecodeError{
        .kind = DecodeError::Kind::UnsupportedVersion, .message = version_sentence(*version), .version = *version});
  }

  auto identity = read_record(*parsed);
  if (!identity) return damaged(std::move(identity.error()));
  auto seed = decode_key(identity->private_key.view(), "private");
  if (!seed) return damaged(std::move(seed.error()));
  auto public_key = decode_key(identity->public_key, "public");
  if (!public_key) return damaged(std::move(public_key.error()));
  const SigningKey key(*seed);
  // Deriving the public key from the seed and comparing shows whether the two stored keys belong
  // together. If they did not, the proofs would be signed with a key other than the one on record.
  if (key.public_key != public_key->bytes) return damaged("Gateway device identity keypair is invalid.");
  if (device_id(public_key->bytes) != identity->device_id) {
    return damaged("Gateway device identity fingerprint is invalid.");
  }
  // A token is usable only together with the gateway that issued it, so both fields must be
  // present or both absent.
  if (identity->device_token.has_value() != identity->device_token_gateway.has_value()) {
    return damaged("Gateway device token binding is invalid.");
  }
  return std::move(*identity);
}

std::expected<void, std::string> write_identity(const fs::path& path, const GatewayDeviceIdentity& identity) {
  // Declared outside the inner block, so the record is wiped as soon as it has been serialised,
  // while the text lives on until it is written.
  std::string text;
  StringWiper text_wiper{text};
  {
    // The ordered type writes the keys in the order of insertion below.
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    JsonWiper<nlohmann::ordered_json> record_wiper{record};
    record["version"] = identity.version;
    record["deviceId"] = identity.device_id;
    record["publicKey"] = identity.public_key;
    record["privateKey"] = identity.private_key.str();
    record["createdAtMs"] = identity.created_at_ms;
    if (identity.device_token) record["deviceToken"] = identity.device_token->str();
    if (identity.device_token_gateway) record["deviceTokenGateway"] = *identity.device_token_gateway;
    // Written into a buffer reserved up front, so that no grown-out copy of the secret is freed unwiped; the
    // reserve covers every byte escaped as \u00XX.
    std::size_t needed = 256;
    for (const auto& item : record.items()) {
      if (item.value().is_string()) needed += 6 * item.value().get_ref<const std::string&>().size();
    }
    text.reserve(needed);
    try {
      // The serializer appends straight to the reserved text. Calling dump() on the record would
      // build the output in a string of its own, which grows along the way and leaves freed copies
      // of the secret behind.
      nlohmann::detail::serializer<nlohmann::ordered_json> serializer(
          nlohmann::detail::output_adapter<char>(text), ' ', nlohmann::ordered_json::error_handler_t::strict);
      // The arguments ask for compact output and leave characters outside ASCII unescaped. In
      // strict mode, invalid UTF-8 throws, and the handler below turns that into an error before
      // any file is touched.
      serializer.dump(record, false, false, 0);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(fmt::format("Could not encode Gateway device identity: {}", e.what()));
    }
  }

  const fs::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected("Gateway device identity path has no parent directory.");
  if (auto made = base::create_dir_all(folder); !made) {
    return std::unexpected(fmt::format("Could not create Gateway device identity directory: {}", made.error().message));
  }

  // The temporary file sits in the target's folder, because a rename is atomic only within one
  // file system. The random part of the name keeps two writers from meeting on the same file.
  const fs::path temp = folder / fmt::format(".gateway-device-{}.tmp", base::uuid_v4());
  const auto persist_error = [&](int err) {
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("Could not persist Gateway device identity: {}", base::os_error_text(err)));
  };
  // Created with owner-only access, so the secret is not readable by others while it is being
  // written.
  auto file = base::create_exclusive(temp, 0600);
  if (!file) return std::unexpected(fmt::format("Could not persist Gateway device identity: {}", file.error().message));
  std::size_t written = 0;
  // write may take only part of the text, so the loop goes on from the first unwritten byte.
  while (written < text.size()) {
    const ssize_t n = ::write(file->get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the descriptor is closed, because closing may change errno. persist_error
      // then removes the temporary file.
      const int err = errno;
      file->reset();
      return persist_error(err);
    }
    written += static_cast<std::size_t>(n);
  }
  // The mode is fixed on the descriptor before the rename, so the name never points at a file with other bits.
  if (::fchmod(file->get(), 0600) != 0 || ::fsync(file->get()) != 0) {
    const int err = errno;
    file->reset();
    return persist_error(err);
  }
  // The data was flushed just before, so the name moves from the old complete file to the new
  // complete one. A reader finds one or the other, and a failed rename leaves the old file in
  // place.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    file->reset();
    return persist_error(err);
  }
  file->reset();
  return {};
}

std::expected<GatewayDeviceIdentity, std::string> quarantine_and_regenerate(const fs::path& path,
                                                                            std::string_view reason) {
  if (!path.has_filename()) return std::unexpected("Gateway device identity path has no file name.");
  auto millis = unix_millis_now();
  if (!millis) return std::unexpected(std::move(millis.error()));
  // The new name keeps the old one in front, for example name.corrupt-1700000000000- followed by a
  // random UUID, in the same folder.
  const fs::path aside =
      path.parent_path() / fmt::format("{}.corrupt-{}-{}", path.filename().string(), *millis, base::uuid_v4());
  // Never over an existing name: a set-aside file is kept for the user, whatever happens next.
  if (auto moved = base::rename_no_replace(path, aside); !moved) {
    // If the damaged file cannot be moved, the work stops here, so it is not overwritten by a new
    // identity.
    return std::unexpected(
        fmt::format("Could not quarantine corrupt Gateway device identity: {}", moved.error().message));
  }
  const std::string line =
      fmt::format("Gateway device identity was corrupt ({}); quarantined at {}\n", reason, aside.string());
  // Reported before the new identity is made, so the user learns where the old file went even if a
  // later step fails.
  std::fputs(line.c_str(), stderr);
  auto identity = generate_identity();
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (auto written = write_identity(path, *identity); !written) return std::unexpected(std::move(written.error()));
  return identity;
}

std::expected<GatewayDeviceIdentity, std::string> load_or_create(const fs::path& path) {
  struct stat link_info {};
  // lstat looks at the link itself. A dangling link therefore counts as present and ends in an
  // error at the open below; with stat it would look like a missing file, and a new identity would
  // be written over the link.
  if (::lstat(path.c_str(), &link_info) != 0) {
    const int err = errno;
    // Only a missing path leads to a new identity. With any other error an identity may still
    // exist, so none is generated.
    if (err != ENOENT) return std::unexpected(inspect_error(err));
    auto identity = generate_identity();
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (auto written = write_identity(path, *identity); !written) return std::unexpected(std::move(written.error()));
    return identity;
  }

  // From here on one descriptor is checked, secured and read, so a file swapped in between cannot be acted on.
  // Links are followed on purpose; O_NONBLOCK keeps a FIFO at the path from hanging the open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    // Failures to resolve the path (a dangling or looping link) are inspection failures, as for stat.
    if (err == ENOENT || err == ELOOP || err == ENOTDIR || err == ENAMETOOLONG)
      return std::unexpected(inspect_error(err));
    return std::unexpected(read_error(err));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(inspect_error(errno));
  // The open follows links and accepts special files, so the type is checked on the descriptor
  // before anything is read.
  if (!S_ISREG(info.st_mode)) return std::unexpected("Gateway device identity path is not a regular file.");
  // Access is narrowed to the owner before the content is looked at, so a file that is later set
  // aside as damaged has the narrower mode too.
  if (::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(fmt::format("Could not secure Gateway device identity: {}", base::os_error_text(errno)));
  }

  const std::string too_large = fmt::format("file exceeds {} bytes", kIdentityFileLimit);
  // An oversized file is set aside without being read.
  if (static_cast<std::uintmax_t>(info.st_size) > kIdentityFileLimit) {
    fd.reset();
    return quarantine_and_regenerate(path, too_large);
  }

  // One byte more than the limit, so that a file that grew after fstat still shows up as too
  // large. Having the full size from the start, the string does not reallocate and leave an
  // unwiped copy.
  std::string bytes(kIdentityFileLimit + 1, '\0');
  StringWiper bytes_wiper{bytes};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  fd.reset();
  // Only a completely filled buffer gets here with more than the limit; exactly the limit is still
  // accepted.
  if (filled > kIdentityFileLimit) return quarantine_and_regenerate(path, too_large);

  // Only the bytes read are decoded, not the zero bytes that fill the rest of the buffer.
  auto decoded = decode_identity(std::string_view(bytes.data(), filled));
  if (decoded) return std::move(*decoded);
  if (decoded.error().kind == DecodeError::Kind::UnsupportedVersion) return std::unexpected(decoded.error().message);
  return quarantine_and_regenerate(path, decoded.error().message);
}

}  // namespace gateway_device_identity

// ---- the store behind its lock -----------------------------------------------------------------------------

std::expected<ChosenIdentity, std::string> DeviceIdentityCell::identity_and_auth(
    const std::expected<fs::path, std::string>& config_dir, std::string_view url,
    const std::optional<std::string>& token, const std::optional<std::string>& password) {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(std::string(kIdentityUnavailable));
  // The file is read once and the loaded store is used from then on. A failed load leaves the
  // store empty, so the next call tries again. For the same reason an unresolved configuration
  // folder matters only before the first success.
  if (!store_) {
    if (!config_dir) {
      return std::unexpected(fmt::format("Could not resolve Gateway device identity path: {}", config_dir.error()));
    }
    fs::path path = *config_dir / kIdentityFileName;
    auto identity = gateway_device_identity::load_or_create(path);
    if (!identity) return std::unexpected(std::move(identity.error()));
    store_ = GatewayDeviceIdentityStore{.path = std::move(path), .identity = std::move(*identity)};
  }
  // Identity and credential are returned as copies made under the lock, so the caller can sign
  // with them after it is released.
  return ChosenIdentity{.identity = store_->identity, .auth = store_->select_auth(url, token, password)};
}

std::expected<void, std::string> DeviceIdentityCell::update_identity(std::string_view url,
                                                                     const IdentityChange& change) {
  auto guard = mutex_.lock();
  if (guard.poisoned() || !store_) return std::unexpected(std::string(kIdentityUnavailable));
  // The change is made on a copy, so an error on the way leaves the loaded identity as it was.
  GatewayDeviceIdentity copy = store_->identity;
  bool changed = false;
  if (const auto* remember = std::get_if<RememberDeviceToken>(&change)) {
    SecretText token(trimmed(remember->token));
    if (token.empty()) return std::unexpected("Gateway issued an empty device token.");
    // Saving the same token for the same gateway again changes nothing and costs no write. Another
    // token or another gateway replaces the pair, as only one is kept.
    if (!(copy.device_token == token && copy.device_token_gateway == url)) {
      copy.device_token = std::move(token);
      copy.device_token_gateway = std::string(url);
      changed = true;
    }
  } else if (copy.device_token_gateway == url) {
    copy.device_token.reset();
    copy.device_token_gateway.reset();
    changed = true;
  }
  if (!changed) return {};
  // The file comes first: if writing fails, memory still holds the earlier identity.
  if (auto written = gateway_device_identity::write_identity(store_->path, copy); !written) return written;
  store_->identity = std::move(copy);
  return {};
}

std::optional<GatewayAuth> DeviceIdentityCell::stored_auth_for(std::string_view url) {
  auto guard = mutex_.lock();
  if (guard.poisoned() || !store_) return std::nullopt;
  // With neither token nor password passed in, the result is the device token saved for this
  // address or None.
  return store_->select_auth(url, std::nullopt, std::nullopt);
}

}  // namespace gateway_ws
