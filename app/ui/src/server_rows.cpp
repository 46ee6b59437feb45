#include "server_rows.h"

#include <algorithm>

#include "korvid/appcore/format.h"
#include "korvid/appstate/app_state.h"

namespace korvid::ui {

using appcore::Profile;
using appservices::PingMethod;

int64_t pingRank(const appstate::ProbeMap& pings, const std::string& name) {
  const auto* r = pings.find(name);
  if (!r) return int64_t(1) << 30;
  if (!r->ok) return int64_t(1) << 29;
  return r->ttfbMs;
}

std::vector<Profile> sortedByPing(std::vector<Profile> profiles, const appstate::ProbeMap& pings) {
  std::stable_sort(profiles.begin(), profiles.end(), [&](const Profile& a, const Profile& b) {
    return pingRank(pings, a.name) < pingRank(pings, b.name);
  });
  return profiles;
}

void ServerRows::update(const appstate::AppState& state) {
  state_ = &state;
  favorites_ = state.settings.favorites();
  selected_ = state.settings.selected();
  const bool byPing = state.settings.sortByPing();
  const bool tcp = state.settings.pingMethod() == PingMethod::tcp;

  std::vector<Row> rows;
  auto addServers = [&](std::vector<Profile> list, bool manual) {
    if (byPing) list = sortedByPing(std::move(list), state.pings);
    for (const auto& p : list) {
      auto [flag, title] = appcore::splitRemarks(p.name);
      rows.push_back(Row{false, p.name, QString::fromStdString(title), flag ? QString::fromStdString(*flag) : QString(),
                         manual, tcp && !appstate::tcpEndpointOf(p)});
    }
  };
  if (state.sub && !state.sub->isBlocked()) {
    for (auto& section : state.sub->sections()) {
      if (section.title) rows.push_back(Row{true, {}, QString::fromStdString(*section.title), {}, false, false});
      addServers(std::move(section.servers), false);
    }
  }
  auto manual = state.manualServers();
  if (!manual.empty()) {
    // The screen names this caption in the active language.
    rows.push_back(Row{true, {}, {}, {}, true, false});
    addServers(std::move(manual), true);
  }

  if (rows != rows_) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  } else if (!rows_.empty()) {
    emit dataChanged(index(0), index(int(rows_.size()) - 1), {PingRole, FavoriteRole, SelectedRole});
  }
}

int ServerRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

QVariant ServerRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(rows_.size())) return {};
  const Row& row = rows_[size_t(index.row())];
  const QString name = QString::fromStdString(row.name);
  switch (role) {
    case KindRole:
      if (row.caption) return row.manual ? QStringLiteral("mine") : QStringLiteral("caption");
      return QStringLiteral("server");
    case NameRole:
      return name;
    case TitleRole:
      return row.title;
    case FlagRole:
      return row.flag;
    case ManualRole:
      return row.manual;
    case GetSuffixRole:
      return row.getSuffix;
    case FavoriteRole:
      return !row.caption && favorites_.contains(name);
    case SelectedRole:
      return !row.caption && selected_ == name;
    case PingRole: {
      const auto* r = state_ && !row.caption ? state_->pings.find(row.name) : nullptr;
      if (!r) return {};
      return QVariantMap{{"ok", r->ok}, {"ttfbMs", double(r->ttfbMs)}, {"error", QString::fromStdString(r->error)}};
    }
  }
  return {};
}

QHash<int, QByteArray> ServerRows::roleNames() const {
  return {{KindRole, "kind"},         {NameRole, "name"},         {TitleRole, "title"},
          {FlagRole, "flag"},         {ManualRole, "manual"},     {PingRole, "ping"},
          {FavoriteRole, "favorite"}, {SelectedRole, "selected"}, {GetSuffixRole, "getSuffix"}};
}

}  // namespace korvid::ui
