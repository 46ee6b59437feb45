import QtQuick

// A tab whose screen is not there yet.
Item {}
