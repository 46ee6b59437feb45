import QtQuick
import Korvid

// The welcome and sign-in screens take this place.
ScreenBackground {
    objectName: "welcome"
}
