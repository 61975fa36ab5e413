#pragma once
// The subscription sender: relays derived records to the receivers that the
// survey database lists for the sounder.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>

class CBaseSubscribe : public QObject {
  Q_OBJECT

 public:
  explicit CBaseSubscribe(QObject* parent = nullptr);
  ~CBaseSubscribe() override;

  virtual int32_t distributeDatagram(QString type, QByteArray bytes);

 Q_SIGNALS:
  void msgToLogfile(const QString& msg);
};

class CDatagramSubscribe : public CBaseSubscribe {
  Q_OBJECT

 public:
  CDatagramSubscribe(uint16_t soundertype, uint8_t serialnumber, QObject* owner);
  ~CDatagramSubscribe() override;

  // Hands one record to the subscribers of its type; 0.
  int32_t distributeDatagram(QString type, QByteArray bytes) override;
  // Rebuilds the subscriptions from the database; true when a row was read.
  bool fnReadSubscription(uint16_t soundertype, uint8_t serialnumber);

 public Q_SLOTS:
  void initJob();
  void stopJob();

 public:
  QObject* owner = nullptr;
  uint16_t sounderType = 0;
  uint8_t sounderSerial = 0;
};
