#include "server_rows.h"

#include <algorithm>
#include <map>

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

namespace {

// Ranks looked up once per server: the results are a list, and a sort would otherwise search it on
// every comparison, hundreds of times a second during a probe round.
template <typename T, typename NameOf>
void sortByRank(std::vector<T>& list, const appstate::ProbeMap& pings, NameOf nameOf) {
  std::vector<std::pair<int64_t, T>> ranked;
  ranked.reserve(list.size());
  for (auto& item : list) ranked.emplace_back(pingRank(pings, nameOf(item)), std::move(item));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < list.size(); ++i) list[i] = std::move(ranked[i].second);
}

}  // namespace

std::vector<Profile> sortedByPing(std::vector<Profile> profiles, const appstate::ProbeMap& pings) {
  sortByRank(profiles, pings, [](const Profile& p) -> const std::string& { return p.name; });
  return profiles;
}

void ServerRows::update(const appstate::AppState& state) {
  state_ = &state;
  favorites_ = state.settings().favorites();
  selected_ = state.settings().selected();
  const bool byPing = state.settings().sortByPing();
  const bool tcp = state.settings().pingMethod() == PingMethod::tcp;

  // Runs on every notification, once per probe result: the profiles are walked in place rather
  // than copied, since each carries a whole engine configuration.
  std::vector<Row> rows;
  std::vector<const Profile*> section;
  auto addServers = [&](std::vector<const Profile*>& list, bool manual) {
    if (byPing)
      sortByRank(list, state.serverList().pings(), [](const Profile* p) -> const std::string& { return p->name; });
    for (const Profile* p : list) {
      auto [flag, title] = appcore::splitRemarks(p->name);
      rows.push_back(Row{false, p->name, QString::fromStdString(title),
                         flag ? QString::fromStdString(*flag) : QString(), manual,
                         tcp && !appstate::tcpEndpointOf(*p)});
    }
    list.clear();
  };
  if (state.serverList().sub() && !state.serverList().sub()->isBlocked()) {
    // The subscription's sections: a notice titles the servers after it; those before the first
    // notice have no title.
    for (const Profile& p : state.serverList().sub()->profiles) {
      if (p.isNotice()) {
        addServers(section, false);
        rows.push_back(Row{true, {}, QString::fromStdString(p.name), {}, false, false});
      } else {
        section.push_back(&p);
      }
    }
    addServers(section, false);
  }
  const auto manual = state.serverList().manualServers();
  if (!manual.empty()) {
    // The screen names this caption in the active language.
    rows.push_back(Row{true, {}, {}, {}, true, false});
    for (const Profile& p : manual) section.push_back(&p);
    addServers(section, true);
  }

  if (rows == rows_) {
    if (!rows_.empty())
      emit dataChanged(index(0), index(int(rows_.size()) - 1), {PingRole, FavoriteRole, SelectedRole});
    return;
  }
  if (samePlaces(rows)) {
    // Only servers changed places within their sections (ordered by ping as results arrive): the
    // delegates stay and read their rows again, where a reset would make every one of them anew.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::map<std::string, int> moved;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].caption) moved[rows[i].name] = int(i);
    }
    QModelIndexList from = persistentIndexList(), to;
    for (const QModelIndex& i : from) {
      const Row& old = rows_[size_t(i.row())];
      to.append(old.caption ? i : index(moved.at(old.name)));
    }
    rows_ = std::move(rows);
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

bool ServerRows::samePlaces(const std::vector<Row>& rows) const {
  if (rows.size() != rows_.size()) return false;
  std::map<std::string, const Row*> servers;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].caption != rows_[i].caption) return false;
    if (rows[i].caption) {
      if (!(rows[i] == rows_[i])) return false;
    } else {
      servers[rows[i].name] = &rows[i];
    }
  }
  for (const Row& old : rows_) {
    if (old.caption) continue;
    auto it = servers.find(old.name);
    if (it == servers.end() || !(*it->second == old)) return false;
  }
  return true;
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
      const auto* r = state_ && !row.caption ? state_->serverList().pings().find(row.name) : nullptr;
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
