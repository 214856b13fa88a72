#include "mirbex/channel/weixin_login.hpp"

#include <utility>

#include "mirbex/common/json.hpp"

namespace mirbex::channel {

WeixinLoginEvent WeixinLoginEvent::qr_ready(std::string qrcode_data) {
  WeixinLoginEvent e;
  e.kind = Kind::QrReady;
  e.qrcode_data = std::move(qrcode_data);
  return e;
}

WeixinLoginEvent WeixinLoginEvent::scanned() {
  WeixinLoginEvent e;
  e.kind = Kind::Scanned;
  return e;
}

WeixinLoginEvent WeixinLoginEvent::done(std::string account_id, std::string bot_token, std::string base_url) {
  WeixinLoginEvent e;
  e.kind = Kind::Done;
  e.account_id = std::move(account_id);
  e.bot_token = std::move(bot_token);
  e.base_url = std::move(base_url);
  return e;
}

WeixinLoginEvent WeixinLoginEvent::failed(std::string message) {
  WeixinLoginEvent e;
  e.kind = Kind::Failed;
  e.message = std::move(message);
  return e;
}

std::string_view WeixinLoginEvent::name() const {
  switch (kind) {
    case Kind::QrReady:
      return "qr";
    case Kind::Scanned:
      return "scanned";
    case Kind::Done:
      return "done";
    case Kind::Failed:
      return "error";
  }
  return "error";
}

std::string WeixinLoginEvent::to_json_data() const {
  using common::json::write_string;
  std::string out;
  switch (kind) {
    case Kind::QrReady:
      out = "{\"qrcodeData\":";
      write_string(out, qrcode_data);
      out += '}';
      break;
    case Kind::Scanned:
      out = "{}";
      break;
    case Kind::Done:
      out = "{\"accountId\":";
      write_string(out, account_id);
      out += ",\"botToken\":";
      write_string(out, bot_token);
      out += ",\"baseUrl\":";
      write_string(out, base_url);
      out += '}';
      break;
    case Kind::Failed:
      out = "{\"message\":";
      write_string(out, message);
      out += '}';
      break;
  }
  return out;
}

}  // namespace mirbex::channel
