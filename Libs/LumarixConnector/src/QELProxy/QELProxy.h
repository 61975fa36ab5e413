#pragma once
// Our stand-in for the survey system's proxy library: it builds the cloud
// connector and its edge connector from settings and hands the connector out.
// Disabled by default.
//
// Settings (environment, read when the proxy is first used):
//   PAVR_EDGE_ENABLED    "1", "true", "yes" or "on" copies alerts to the edge gateway (default off)
//   PAVR_EDGE_HOST       gateway address, IPv4 or IPv6 (default 127.0.0.1)
//   PAVR_EDGE_PORT       gateway port (required when enabled)
//   PAVR_EDGE_PATH       path of the post address (default empty)
//   PAVR_EDGE_VESSEL     the vessel identifier (default empty)
//   PAVR_EDGE_RESET_SEC  seconds after which a reported network error stops
//                        blocking sends (default 60; 0 keeps it until restart)
//
// Both connectors live on a thread of their own that runs a Qt event loop, so
// that posts made from any thread get their replies.

#include <QString>

#include <memory>

class CLumarixConnector;

class CQELProxy {
 public:
  // Whether alert sentences are copied to the edge gateway.
  static bool isEnabled();
  // The proxy object for id 0 (made on first use); null for any other id, when
  // disabled, or when the settings are unusable (reported once).
  static CQELProxy* instance(int id);
  // The configured cloud connector.
  std::shared_ptr<CLumarixConnector> getLumarixConnectorInstance();

  // Stops the connector thread and forgets the proxy, so that the next use
  // reads the settings again. Not while sends are under way (tests, orderly exit).
  static void reset();

  ~CQELProxy();
  CQELProxy(const CQELProxy&) = delete;
  CQELProxy& operator=(const CQELProxy&) = delete;

 private:
  CQELProxy() = default;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
