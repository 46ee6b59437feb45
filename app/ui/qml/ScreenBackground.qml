import QtQuick
import Korvid

// The body of every full screen: the background colour under a transparent surface.
Rectangle {
    color: Brand.background
}
