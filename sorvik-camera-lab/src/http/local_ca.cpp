// Root and leaf certificates for the LAN listeners, on OpenSSL 3.
#include "http/local_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDaySeconds = 86'400;
constexpr std::int64_t kLeafDays = 365;
constexpr std::int64_t kLeafRenewDays = 30;
constexpr int kRootYears = 10;
constexpr std::size_t kMaxPemBytes = 65'536;
constexpr std::string_view kOrganization = "Kavrano Sorvik (Local LAN Only)";
constexpr std::string_view kRootCommonName = "Kavrano Sorvik Local LAN Root CA v2 (Constrained)";
constexpr std::string_view kLeafCommonName = "Kavrano Sorvik Local LAN Bridge";
constexpr const char* kRootNameConstraints =
    "critical,permitted;IP:127.0.0.0/255.0.0.0,permitted;IP:10.0.0.0/255.0.0.0,"
    "permitted;IP:172.16.0.0/255.240.0.0,permitted;IP:192.168.0.0/255.255.0.0,"
    "permitted;IP:100.64.0.0/255.192.0.0,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,"
    "permitted;DNS:localhost,permitted;DNS:.local,permitted;DNS:local";

// These deleters let the early returns below drop half-built OpenSSL objects without explicit
// frees. Raw pointers remain only where OpenSSL allocates a buffer or takes over ownership, and
// those are freed by hand.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The issue is built and signed in memory; only files touch the disk.
std::mutex g_cert_files_mutex;

Error openssl_error(std::string_view what) {
  return Error(std::string(what) + " failed in OpenSSL");
}

struct Validity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

// Calendar years rather than multiples of 365 days, so a root made on 5 May ends on 5 May ten
// years later at the same time of day.
std::int64_t add_years(std::int64_t unix_s, int years) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_s)};
  const sys_days day = floor<days>(t);
  year_month_day ymd{day};
  // Only the year changes here, which can give a date that does not exist: 29 February 2024 plus
  // 10 years is first 29 February 2034, which the next step turns into 1 March 2034.
  ymd = (ymd.year() + std::chrono::years(years)) / ymd.month() / ymd.day();
  // 29 February has no twin in most years: take the day after.
  if (!ymd.ok()) ymd = sys_days(ymd.year() / ymd.month() / last) + days(1);
  // The date was handled as whole days, so the seconds since midnight (t - day) are added back.
  return duration_cast<seconds>(sys_days(ymd).time_since_epoch()).count() + (t - day).count();
}

std::optional<std::int64_t> asn1_unix_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  // The null check comes first because ASN1_TIME_to_tm treats a null time as the current time,
  // which would make a missing date look valid.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // Certificate times are UTC; timegm reads the fields as such, where mktime would shift them by
  // the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

// Both ends must parse, otherwise there is no validity at all. covers_renewal_window then treats
// the certificate as not usable, so a malformed date leads to a new certificate rather than an
// error.
std::optional<Validity> validity_of(const X509* cert) {
  auto from = asn1_unix_seconds(X509_get0_notBefore(cert));
  auto to = asn1_unix_seconds(X509_get0_notAfter(cert));
  if (!from || !to) return std::nullopt;
  return Validity{*from, *to};
}

Result<KeyPtr> generate_p256_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("ECDSA P-256 key generation"));
  return key;
}

// No cipher is given, so the PEM holds the key unencrypted and its protection rests on the mode of
// the file it is written to.
Result<std::string> key_to_pkcs8_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(openssl_error("PKCS#8 PEM encoding"));
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied out before the BIO
  // is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

// OpenSSL's default would prompt on the terminal or stdin and block (stdin
// carries the MCP protocol): an encrypted file simply counts as unreadable.
int no_passphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*user*/) {
  return 0;
}

// Null stands for any failure, from damaged text to an encrypted key. Callers treat that like a
// missing file and issue again.
KeyPtr key_from_pem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
}

// Reads only the first certificate in the text. Given the stored chain, leaf followed by root, it
// therefore returns the leaf.
CertPtr cert_from_pem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
}

Result<std::string> cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return std::unexpected(openssl_error("certificate PEM encoding"));
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> cert_to_der(X509* cert) {
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, and the caller must release
  // it with OPENSSL_free once the bytes are copied.
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return std::unexpected(openssl_error("certificate DER encoding"));
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// The first 20 bytes of the SHA-256 of the SubjectPublicKeyInfo, top bit
// cleared so the serial stays positive.
bool set_serial_from_key(X509* cert, EVP_PKEY* key) {
  unsigned char* spki = nullptr;
  const int size = i2d_PUBKEY(key, &spki);
  if (size <= 0) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const bool hashed = EVP_Digest(spki, static_cast<std::size_t>(size), digest, &digest_size,
                                 EVP_sha256(), nullptr) == 1;
  OPENSSL_free(spki);
  if (!hashed || digest_size < 20) return false;
  // A DER integer is signed: a first byte of 0xC3 would need a leading zero byte and make 21
  // bytes, over the 20 that X.509 allows for a serial. Clearing the bit gives 0x43 and keeps it
  // within 20.
  digest[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(digest, 20, nullptr);
  if (bn == nullptr) return false;
  const bool set = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return set;
}

bool set_subject(X509* cert, std::string_view common_name) {
  // This is the certificate's own name object, not a copy, so the entries added below change the
  // certificate directly and nothing has to be set back or freed.
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, std::string_view value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  return add("CN", common_name) && add("O", kOrganization);
}

// The context tells OpenSSL which certificates to draw on: "hash" digests the subject's public key
// and "keyid:always" copies the issuer's key identifier. The subject's public key must thus be set
// before this is called, and the issuer must already carry its own identifier.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the original is freed whether or not adding worked.
  X509_EXTENSION_free(ext);
  return added;
}

bool set_validity(X509* cert, Validity v) {
  return ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(v.not_before)) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(v.not_after)) != nullptr;
}

// Self-signed: the issuer name is copied from the subject, so the subject has to be set first.
// With the same key and dates the result has the same names, serial and key identifier, which lets
// leaves signed earlier still chain to a root made again.
Result<CertPtr> make_root(EVP_PKEY* key, Validity validity) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !set_serial_from_key(cert.get(), key) || !set_subject(cert.get(), kRootCommonName) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !set_validity(cert.get(), validity) || X509_set_pubkey(cert.get(), key) != 1)
    return std::unexpected(openssl_error("root certificate fields"));
  // pathlen:0 lets this root sign leaves but no further CA beneath it. Here the certificate is
  // passed as its own issuer.
  if (!add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_ext(cert.get(), cert.get(), NID_key_usage,
               "critical,keyCertSign,cRLSign,digitalSignature") ||
      !add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(cert.get(), cert.get(), NID_name_constraints, kRootNameConstraints))
    return std::unexpected(openssl_error("root certificate extensions"));
  // The signature covers all fields and extensions, so signing comes last; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
    return std::unexpected(openssl_error("root certificate signature"));
  return cert;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  return true;
}

bool add_san(X509* cert, const std::vector<std::string>& san_list) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return false;
  bool ok = true;
  for (const std::string& entry : san_list) {
    // DNS names are stored as IA5String, which holds ASCII only. Such an entry is left out without
    // failing the issue, yet it still counts in the tag that ensure_local_ca_files compares.
    if (!is_ascii(entry)) continue;
    GENERAL_NAME* name = nullptr;
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(entry.c_str())) {
      name = GENERAL_NAME_new();
      if (name != nullptr)
        GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
      else
        ASN1_OCTET_STRING_free(ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns != nullptr &&
          ASN1_STRING_set(dns, entry.data(), static_cast<int>(entry.size())) == 1) {
        name = GENERAL_NAME_new();
        if (name != nullptr)
          GENERAL_NAME_set0_value(name, GEN_DNS, dns);
        else
          ASN1_IA5STRING_free(dns);
      } else {
        ASN1_IA5STRING_free(dns);
      }
    }
    // A null name means an allocation failed above. If the push fails the list has not taken the
    // name, so it is freed here; freeing null does nothing.
    if (name == nullptr || sk_GENERAL_NAME_push(names, name) <= 0) {
      GENERAL_NAME_free(name);
      ok = false;
      break;
    }
  }
  // The list is encoded into the certificate rather than handed over, so it is freed afterwards on
  // success and failure alike, together with the names in it.
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

// root_key must be the key of root: the issuer name and key identifier come from the certificate
// but the signature from the key, and a mismatch would give a leaf that does not verify.
Result<CertPtr> make_leaf(EVP_PKEY* leaf_key, X509* root, EVP_PKEY* root_key,
                          const std::vector<std::string>& san_list, Validity validity) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !set_serial_from_key(cert.get(), leaf_key) || !set_subject(cert.get(), kLeafCommonName) ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(root)) != 1 ||
      !set_validity(cert.get(), validity) || X509_set_pubkey(cert.get(), leaf_key) != 1)
    return std::unexpected(openssl_error("leaf certificate fields"));
  // The root is passed as issuer so that the authority key identifier can be taken from its
  // subject key identifier. The leaf may only sign handshakes and act as a TLS server, not issue
  // certificates.
  if (!add_ext(cert.get(), root, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(cert.get(), root, NID_key_usage, "critical,digitalSignature") ||
      !add_ext(cert.get(), root, NID_ext_key_usage, "serverAuth") ||
      !add_ext(cert.get(), root, NID_authority_key_identifier, "keyid:always") ||
      !add_san(cert.get(), san_list))
    return std::unexpected(openssl_error("leaf certificate extensions"));
  if (X509_sign(cert.get(), root_key, EVP_sha256()) <= 0)
    return std::unexpected(openssl_error("leaf certificate signature"));
  return cert;
}

// Drops the reason for a failed read: a missing, unreadable or oversized file all come back as
// nothing, which callers answer by issuing again.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = read_file_bounded(path, kMaxPemBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw; an error such as a missing folder simply gives false.
  return fs::is_regular_file(path, ec);
}

Status write_public(const fs::path& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, {.sync = true, .mode = 0644});
}
// No mode is passed, so private files get the default of write_file_atomic; the error texts at the
// calls name 0600.
Status write_private(const fs::path& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, {.sync = true});
}

// Valid now with at least 30 days left.
bool covers_renewal_window(const std::optional<Validity>& validity, std::int64_t now) {
  // Counted in seconds, the margin is 30 * 86,400 = 2,592,000. A leaf issued for 365 days is thus
  // kept up to day 335 inclusive and replaced by the first call after that. A start date in the
  // future also fails, as after the clock was set back.
  return validity && validity->not_before <= now &&
         validity->not_after - now >= kLeafRenewDays * kDaySeconds;
}

// The stored leaf has at least 30 days left, belongs to the stored leaf key
// and was signed by the stored root: a kill between the chain and key writes
// must not leave a pair that cannot serve TLS.
bool stored_leaf_usable(const fs::path& dir, std::int64_t now) {
  auto chain_pem = read_text(dir / kLanCertFile);
  auto key_pem = read_text(dir / kLanKeyFile);
  auto root_pem = read_text(dir / kRootCaPemFile);
  if (!chain_pem || !key_pem || !root_pem) return false;
  CertPtr leaf = cert_from_pem(*chain_pem);
  KeyPtr key = key_from_pem(*key_pem);
  CertPtr root = cert_from_pem(*root_pem);
  // The dates checked are the leaf's. The root's end needs no check of its own here, as a leaf is
  // issued to end no later than its root.
  if (!leaf || !key || !root || !covers_renewal_window(validity_of(leaf.get()), now)) return false;
  EVP_PKEY* root_public = X509_get0_pubkey(root.get());
  // X509_verify tests the signature only, against the root's key. It catches a leaf left over from
  // an earlier root, which would pass the key check just before it.
  return X509_check_private_key(leaf.get(), key.get()) == 1 && root_public != nullptr &&
         X509_verify(leaf.get(), root_public) == 1;
}

// The signing material for one leaf. pem is the same certificate as cert in text form, ready to be
// appended to the leaf in the chain file.
struct RootCa {
  KeyPtr key;
  CertPtr cert;
  std::string pem;
};

Result<RootCa> new_root(const fs::path& dir, std::int64_t now) {
  auto key = generate_p256_key();
  if (!key)
    return std::unexpected(std::move(key).error().context("generate Root CA v2 ECDSA keypair"));
  // The start is set a day back so that a client whose clock runs up to a day slow does not reject
  // the certificate as not yet valid.
  const Validity validity{now - kDaySeconds, add_years(now, kRootYears)};
  auto cert = make_root(key->get(), validity);
  if (!cert)
    return std::unexpected(
        std::move(cert).error().context("generate self-signed local Root CA v2 cert"));
  // All three encodings are made before the first write, so an encoding failure leaves the folder
  // as it was.
  auto key_pem = key_to_pkcs8_pem(key->get());
  auto pem = cert_to_pem(cert->get());
  auto der = cert_to_der(cert->get());
  if (!key_pem || !pem || !der)
    return std::unexpected(Error("encode local Root CA v2 failed in OpenSSL")
                               .context("generate self-signed local Root CA v2 cert"));
  // The key goes first because root_from_key can rebuild both certificate files from it, whereas a
  // certificate without its key can sign nothing.
  if (auto w = write_private(dir / kRootCaKeyFile, *key_pem); !w)
    return std::unexpected(std::move(w).error().context("write sorvik-root-ca-key.pem (0600)"));
  if (auto w = write_public(dir / kRootCaPemFile, *pem); !w)
    return std::unexpected(std::move(w).error().context("write sorvik-root-ca.pem"));
  if (auto w = write_public(dir / kRootCaDerFile, *der); !w)
    return std::unexpected(std::move(w).error().context("write sorvik-root-ca.cer"));
  return RootCa{std::move(*key), std::move(*cert), std::move(*pem)};
}

// Applied to a key that was already on disk, whose mode may have been changed since it was
// written.
Status harden_root_key(const fs::path& dir) {
  const fs::path path = dir / kRootCaKeyFile;
  if (::chmod(path.c_str(), 0600) != 0)
    return std::unexpected(errno_error(errno, "chmod " + path.string())
                               .context("harden sorvik-root-ca-key.pem permissions"));
  return {};
}

// The root from its persisted key: the stored certificate when it still
// belongs to that key, can sign a leaf now and is whole on disk (a stale DER
// copy written again from it), else one re-created with the stored dates (or
// fresh ones) and written again. A root outside its dates counts as missing,
// or every call would reissue a leaf no client accepts.
Result<RootCa> root_from_key(const fs::path& dir, KeyPtr key, std::int64_t now) {
  const fs::path pem_path = dir / kRootCaPemFile;
  const fs::path der_path = dir / kRootCaDerFile;
  std::optional<std::string> stored_pem = read_text(pem_path);
  CertPtr stored = stored_pem ? cert_from_pem(*stored_pem) : nullptr;
  // A certificate for another key would make leaves that do not verify. The 30 days asked of the
  // root also ensure that a leaf cut to its end still passes the renewal check.
  if (stored && (X509_check_private_key(stored.get(), key.get()) != 1 ||
                 !covers_renewal_window(validity_of(stored.get()), now)))
    stored.reset();
  // Taken before the check for completeness, so that when only the DER file is missing the root is
  // made again with the dates it had.
  std::optional<Validity> validity = stored ? validity_of(stored.get()) : std::nullopt;
  // OpenSSL also parses PEM blocks labelled X509 CERTIFICATE or TRUSTED CERTIFICATE. The text is
  // later copied unchanged into the chain file, so only the plain label is kept and the others are
  // written anew.
  if (stored && is_regular(der_path) &&
      stored_pem->find("BEGIN CERTIFICATE") != std::string::npos) {
    auto der = cert_to_der(stored.get());
    if (!der) return std::unexpected(std::move(der).error().context("encode sorvik-root-ca.cer"));
    // A read error compares as different too, so an unreadable DER copy is replaced just like a
    // stale one.
    if (read_file_bounded(der_path, kMaxPemBytes) != *der)
      if (auto w = write_public(der_path, *der); !w)
        return std::unexpected(std::move(w).error().context("write sorvik-root-ca.cer"));
    if (auto hardened = harden_root_key(dir); !hardened)
      return std::unexpected(std::move(hardened).error());
    return RootCa{std::move(key), std::move(stored), std::move(*stored_pem)};
  }
  if (!validity) {
    // The DER copy may have survived the PEM.
    if (auto der = read_file_bounded(der_path, kMaxPemBytes)) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
      CertPtr from_der(d2i_X509(nullptr, &bytes, static_cast<long>(der->size())));
      // Only the dates are taken from the DER copy, and only if it belongs to this key and has 30
      // days left; the certificate itself is built and signed again below.
      if (from_der && X509_check_private_key(from_der.get(), key.get()) == 1 &&
          covers_renewal_window(validity_of(from_der.get()), now))
        validity = validity_of(from_der.get());
    }
  }
  if (!validity) validity = Validity{now - kDaySeconds, add_years(now, kRootYears)};
  auto cert = make_root(key.get(), *validity);
  if (!cert)
    return std::unexpected(
        std::move(cert).error().context("reconstruct local Root CA v2 signer from persisted key"));
  auto pem = cert_to_pem(cert->get());
  auto der = cert_to_der(cert->get());
  if (!pem || !der)
    return std::unexpected(Error("encode local Root CA v2 failed in OpenSSL")
                               .context("reconstruct local Root CA v2 signer from persisted key"));
  if (auto w = write_public(pem_path, *pem); !w)
    return std::unexpected(std::move(w).error().context("write sorvik-root-ca.pem"));
  if (auto w = write_public(der_path, *der); !w)
    return std::unexpected(std::move(w).error().context("write sorvik-root-ca.cer"));
  if (auto hardened = harden_root_key(dir); !hardened)
    return std::unexpected(std::move(hardened).error());
  return RootCa{std::move(key), std::move(*cert), std::move(*pem)};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

Result<LocalTlsCertPaths> ensure_local_ca_files(const fs::path& dir,
                                                const std::vector<std::string>& san_list,
                                                std::int64_t now) {
  // Held for the whole call, so a second thread waits and then finds the finished files instead of
  // writing its own chain and key between these writes.
  std::lock_guard lock(g_cert_files_mutex);
  if (auto made = ensure_dir_0700(dir); !made)
    return std::unexpected(std::move(made).error().context("create private TLS cert dir (0700)"));
  std::string tag(kSanTagPrefix);
  for (std::size_t i = 0; i < san_list.size(); ++i) {
    if (i > 0) tag += ',';
    tag += san_list[i];
  }
  const LocalTlsCertPaths paths{dir / kLanCertFile, dir / kLanKeyFile};
  // A missing tag file reads as empty, which does not start with the prefix, so the stored root is
  // then treated as belonging to another scheme.
  const std::string stored_tag(trim(read_text(dir / kLanSansFile).value_or("")));
  const bool root_scheme = stored_tag.starts_with(kSanTagPrefix);

  // The cheap checks come first; files are parsed and signatures verified only when the tag
  // matches and every file is present. Nothing is written on this path.
  if (stored_tag == tag && is_regular(paths.cert_chain) && is_regular(paths.key) &&
      is_regular(dir / kRootCaKeyFile) && is_regular(dir / kRootCaPemFile) &&
      is_regular(dir / kRootCaDerFile) && stored_leaf_usable(dir, now))
    return paths;

  std::optional<RootCa> root;
  if (root_scheme) {
    if (auto key_pem = read_text(dir / kRootCaKeyFile))
      if (KeyPtr key = key_from_pem(*key_pem)) {
        auto kept = root_from_key(dir, std::move(key), now);
        // A failure with a readable key is returned rather than answered with a new root, so a
        // passing write error does not replace a root that clients already trust. Only an absent
        // or unparsable key leads on to new_root.
        if (!kept) return std::unexpected(std::move(kept).error());
        root = std::move(*kept);
      }
  } else {
    // A root from another scheme is not carried over. Clients that trusted it have to be given the
    // new one.
    remove_quietly(dir / kRootCaKeyFile);
    remove_quietly(dir / kRootCaPemFile);
    remove_quietly(dir / kRootCaDerFile);
  }
  if (!root) {
    auto made = new_root(dir, now);
    if (!made) return std::unexpected(std::move(made).error());
    root = std::move(*made);
  }

  auto leaf_key = generate_p256_key();
  if (!leaf_key)
    return std::unexpected(std::move(leaf_key).error().context("generate leaf TLS ECDSA keypair"));
  Validity leaf_validity{now - kDaySeconds, now + kLeafDays * kDaySeconds};
  // A leaf that outlived its root would fail validation in its last days. With 200 days left on
  // the root, the leaf gets 200 days instead of 365.
  if (auto root_validity = validity_of(root->cert.get()))
    leaf_validity.not_after = std::min(leaf_validity.not_after, root_validity->not_after);
  constexpr std::string_view kSignContext = "sign LAN SAN leaf TLS cert with local Root CA v2";
  auto leaf =
      make_leaf(leaf_key->get(), root->cert.get(), root->key.get(), san_list, leaf_validity);
  if (!leaf) return std::unexpected(std::move(leaf).error().context(std::string(kSignContext)));
  auto leaf_pem = cert_to_pem(leaf->get());
  auto leaf_key_pem = key_to_pkcs8_pem(leaf_key->get());
  if (!leaf_pem || !leaf_key_pem)
    return std::unexpected(
        Error("encode leaf failed in OpenSSL").context(std::string(kSignContext)));
  // The leaf comes first because a TLS server must send its own certificate before its issuer's,
  // and because cert_from_pem reads only the first one.
  if (auto w = write_public(paths.cert_chain, *leaf_pem + root->pem); !w)
    return std::unexpected(std::move(w).error().context("write sorvik-lan-cert.pem"));
  if (auto w = write_private(paths.key, *leaf_key_pem); !w)
    return std::unexpected(std::move(w).error().context("write sorvik-lan-key.pem (0600)"));
  // The tag is written last as the mark of a finished issue. If the names changed and the process
  // dies earlier, the old tag no longer matches and the next call issues again; if they did not
  // change, stored_leaf_usable detects a chain and key that do not belong together.
  if (auto w = write_public(dir / kLanSansFile, tag); !w)
    return std::unexpected(std::move(w).error().context("write sorvik-lan-sans.txt"));
  return paths;
}

}  // namespace sorvik::lab
