#pragma once

// Helpers of secrets.cpp that its tests check on their own; not part of the services' interface.

#include <QCoro/QCoroTask>
#include <QString>
#include <filesystem>

namespace korvid::appservices {

/// Runs `chmod mode path`; a failure becomes a SecretsFileError "chmod <mode>: <its stderr>".
QCoro::Task<> runChmod(QString mode, std::filesystem::path path);

}  // namespace korvid::appservices
