#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <vector>

#include "korvid/appstate/select.h"

namespace korvid::appstate {
class AppState;
}

namespace korvid::ui {

/// Rank of a server when the list is ordered by ping: its time to first byte when it answered,
/// then every failed server, then every server not measured yet.
int64_t pingRank(const appstate::ProbeMap& pings, const std::string& name);

/// The profiles ordered by `pingRank`, fastest first; the given list itself is left as it is.
std::vector<appcore::Profile> sortedByPing(std::vector<appcore::Profile> profiles, const appstate::ProbeMap& pings);

/// The servers tab's list below the automatic choice: section titles and server rows in the order
/// shown. The layout (which rows, in what order) is rebuilt only when it changes, so a probe result
/// or a traffic tick refreshes the rows' live values without recreating the delegates: with
/// hundreds of servers a reset on every notification would stall the window during a probe round.
class ServerRows : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    NameRole,
    TitleRole,
    FlagRole,
    ManualRole,
    PingRole,
    FavoriteRole,
    SelectedRole,
    GetSuffixRole
  };

  explicit ServerRows(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  /// Re-reads the state: a new layout resets the model, otherwise only the live roles change.
  void update(const appstate::AppState& state);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  struct Row {
    bool caption = false;
    std::string name;
    QString title, flag;
    bool manual = false;
    bool getSuffix = false;
    bool operator==(const Row&) const = default;
  };
  /// The same rows with only servers in other places; captions stay where they were.
  bool samePlaces(const std::vector<Row>& rows) const;
  std::vector<Row> rows_;
  const appstate::AppState* state_ = nullptr;
  // Read once per notification: each visible row asks for them.
  QStringList favorites_;
  QString selected_;
};

}  // namespace korvid::ui
