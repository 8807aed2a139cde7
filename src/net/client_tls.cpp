#include "net/client_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/host_name_verification.hpp>

#include <exception>

#include "common/crypto.h"
#include "net/cert_fingerprint.h"

namespace tarn::net::detail {

namespace ssl = boost::asio::ssl;

namespace {

Result<std::shared_ptr<ssl::context>> newClientContext(const std::string& caFile) {
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail(std::string("tls: setup: ") + e.what());
  }
  boost::beast::error_code ec;
  if (caFile.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(caFile, ec);
    if (ec) return fail("tls: trust file \"" + caFile + "\": " + ec.message());
  }
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail("tls: setup: " + ec.message());
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return fail("tls: setup: cannot require TLS 1.2");
  }
  return ctx;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> clientTlsContext(const std::string& caFile) {
  if (!caFile.empty()) return newClientContext(caFile);
  static const Result<std::shared_ptr<ssl::context>> system = newClientContext(caFile);
  return system;
}

Result<PinMismatch> prepareTls(TlsStream& stream, const ClientUrl& url, const std::string& pinnedSHA256) {
  if (!url.ipHost && SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) != 1) {
    ERR_clear_error();
    return fail("tls: invalid server name \"" + url.host + "\"");
  }
  if (!pinnedSHA256.empty()) {
    if (!isCertFingerprint(pinnedSHA256)) {
      return fail("tls: pinned certificate fingerprint is not 64 lower-case hex digits");
    }
    auto mismatch = std::make_shared<std::string>();
    // A self-signed certificate fails the chain check by nature; the pin replaces it. Only
    // the server's own certificate (depth 0) is compared, and that comparison decides.
    stream.set_verify_callback([pin = pinnedSHA256, mismatch](bool, ssl::verify_context& ctx) {
      X509_STORE_CTX* store = ctx.native_handle();
      if (X509_STORE_CTX_get_error_depth(store) > 0) return true;
      std::string got = certificateFingerprint(X509_STORE_CTX_get_current_cert(store)).value_or("(unreadable)");
      if (got == pin) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return true;
      }
      *mismatch = "TLS certificate mismatch expected=" + pin + " got=" + got;
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return false;
    });
    return mismatch;
  }
  bool ip = url.ipHost;
  stream.set_verify_callback(
      [check = ssl::host_name_verification(url.host), ip](bool preverified,
                                                          ssl::verify_context& ctx) {
        bool ok = check(preverified, ctx);
        if (preverified && !ok) {
          X509_STORE_CTX_set_error(ctx.native_handle(), ip ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                           : X509_V_ERR_HOSTNAME_MISMATCH);
        }
        return ok;
      });
  return PinMismatch{};
}

std::string tlsHandshakeError(TlsStream& stream, const boost::beast::error_code& ec, const PinMismatch& mismatch) {
  if (mismatch && !mismatch->empty()) return *mismatch;
  long verify = SSL_get_verify_result(stream.native_handle());
  bool refused = verify != X509_V_OK ||
                 (ec.category() == boost::asio::error::get_ssl_category() &&
                  ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                      SSL_R_CERTIFICATE_VERIFY_FAILED);
  if (!refused) return "tls handshake: " + ec.message();
  std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : ec.message();
  return "tls: certificate could not be verified: " + why;
}

}  // namespace tarn::net::detail
