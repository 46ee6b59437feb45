#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "part_scope.h"

class QJSEngine;
class QQmlEngine;

namespace korvid::ui {

/// The diagnostics as QML sees them: the update check, the speed test and the report. Each property has its own
/// notification, sent when the part of the state it shows changes.
class DiagnosticsScope : public PartScope {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY updateVersionChanged)
  Q_PROPERTY(bool speedTesting READ speedTesting NOTIFY speedTestingChanged)
  /// Negative while there is no result.
  Q_PROPERTY(double speedMbps READ speedMbps NOTIFY speedMbpsChanged)
  Q_PROPERTY(bool speedFailed READ speedFailed NOTIFY speedFailedChanged)
  /// [{name, ok, ttfbMs, error}] in the order the results arrived.
  Q_PROPERTY(QVariantList diagResults READ diagResults NOTIFY diagResultsChanged)
  Q_PROPERTY(bool diagRunning READ diagRunning NOTIFY diagRunningChanged)
  Q_PROPERTY(bool canSendReport READ canSendReport NOTIFY canSendReportChanged)

 public:
  DiagnosticsScope(appstate::AppState& state, AppScope& app, QObject* parent);
  ~DiagnosticsScope() override;

  /// The instance QML gets: the one the app scope owns.
  static DiagnosticsScope* create(QQmlEngine*, QJSEngine*);

  QString updateVersion() const;
  bool speedTesting() const;
  double speedMbps() const;
  bool speedFailed() const;
  QVariantList diagResults() const;
  bool diagRunning() const;
  bool canSendReport() const;

  Q_INVOKABLE void runSpeedTest();
  Q_INVOKABLE void runDiagnostics();
  /// The report as it would be sent now, indented by two spaces.
  Q_INVOKABLE QString reportText() const;
  /// `reportSent` follows.
  Q_INVOKABLE void sendReport();

 signals:
  void updateVersionChanged();
  void speedTestingChanged();
  void speedMbpsChanged();
  void speedFailedChanged();
  void diagResultsChanged();
  void diagRunningChanged();
  void canSendReportChanged();
  /// `error` is empty on success.
  void reportSent(bool ok, const QString& error);

 protected:
  void bind() override;
};

}  // namespace korvid::ui
