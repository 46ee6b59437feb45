import QtQuick
import Korvid

Text {
    color: Brand.textFaint
    font.pointSize: 12.5 * 0.75
}
