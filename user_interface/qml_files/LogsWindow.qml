import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// The log viewer: one coloured table row per log line, a keyword filter, deletion of all
// logs and a real-time view of the last minutes.
Window {
    id: logsWindow

    property string allLogsText: ""
    property bool realtimeEnabled: false
    property int realtimeRefreshIntervalMs: 1000
    property int realtimeLookbackSeconds: 120
    property int realtimeMaxLines: 800
    property bool realtimeRefreshBusy: false
    property var levelLegendEntries: [
        { name: "ERROR", color: "#ff4d4f", meaning: qsTr("Operation failed or threw an error.") },
        { name: "WARNING", color: "#f6bd16", meaning: qsTr("Attention needed, but execution continued.") },
        { name: "INFO", color: "#52c41a", meaning: qsTr("Normal runtime information.") },
        { name: "DEBUG", color: "#40a9ff", meaning: qsTr("Detailed diagnostic information.") }
    ]
    property var supportedProtocolTypeLegendEntries: [
        { name: "MODBUS_TCP_SERVER", color: "#ef6c00", meaning: qsTr("Modbus TCP server communication.") },
        { name: "MODBUS_TCP_CLIENT", color: "#fb8c00", meaning: qsTr("Modbus TCP client communication.") },
        { name: "MODBUS_RTU_SERVER", color: "#6d4c41", meaning: qsTr("Modbus RTU server communication.") },
        { name: "MODBUS_RTU_CLIENT", color: "#8d6e63", meaning: qsTr("Modbus RTU client communication.") },
        { name: "MQTT", color: "#00acc1", meaning: qsTr("MQTT broker communication.") },
        { name: "SOCKET_TCP_IP", color: "#7e57c2", meaning: qsTr("Raw TCP/IP socket communication.") },
        { name: "SERIAL", color: "#26a69a", meaning: qsTr("Serial port communication.") },
        { name: "OPC_UA_CLIENT", color: "#1e88e5", meaning: qsTr("OPC UA client communication.") },
        { name: "OPC_UA_SERVER", color: "#1565c0", meaning: qsTr("OPC UA server communication.") },
        { name: "REST_API_CLIENT", color: "#43a047", meaning: qsTr("REST API client communication.") },
        { name: "SQL_DATABASE", color: "#3949ab", meaning: qsTr("SQL database communication.") },
        { name: "APP", color: "#8f7aea", meaning: qsTr("Application-level internal logs.") },
        { name: "UNDEFINED", color: "#616161", meaning: qsTr("Unknown or undefined protocol type.") }
    ]
    property var protocolTypeLegendEntries: []

    readonly property string undefinedTypeColor: "#616161"
    readonly property string absentColor: "#595959"
    // Badges use a smaller bold type than the rows, so that the widest type name fits its
    // column and the message keeps most of the width.
    readonly property int badgePixelSize: 11
    // A message longer than this shows its beginning and how much was left out: one raw
    // error text must not fill the whole list. The search still sees the whole line.
    readonly property int messageShownLength: 400

    // A window of its own beside the main one (not a transient of it, which a window
    // manager keeps tied to the main window), opened inside the available screen.
    transientParent: null
    flags: Qt.Window
    width: Math.min(900, Screen.desktopAvailableWidth - 40)
    height: Math.min(600, Screen.desktopAvailableHeight - 60)
    minimumWidth: 480
    minimumHeight: 360
    visible: false
    title: qsTr("Logs")
    color: "black"

    // The program's main window: the log viewer opens centred on it.
    property var hostWindow: null

    // Centres the window on the main window (on the screen without one) whenever it is about
    // to be shown, kept inside the screen; once shown it stays where the user moves it. The
    // window that declares it would otherwise become its transient parent.
    function placeOnScreen() {
        transientParent = null
        if (visible)
            return
        const left = Screen.virtualX
        const top = Screen.virtualY
        const right = left + Screen.desktopAvailableWidth
        const bottom = top + Screen.desktopAvailableHeight
        const centreX = hostWindow ? hostWindow.x + hostWindow.width / 2 : (left + right) / 2
        const centreY = hostWindow ? hostWindow.y + hostWindow.height / 2 : (top + bottom) / 2
        x = Math.round(Math.max(left, Math.min(centreX - width / 2, right - width)))
        y = Math.round(Math.max(top, Math.min(centreY - height / 2, bottom - height)))
    }

    onVisibleChanged: {
        if (!visible)
            stopRealtime()
    }

    // Lines and their bracketed segments.

    function splitLines(text) {
        if (!text)
            return []
        return text.split(/\r?\n/).filter(line => line.trim().length > 0)
    }

    function firstCapture(line, pattern) {
        const match = pattern.exec(line)
        return match ? match[1].trim() : ""
    }

    function extractLevel(line) {
        const level = firstCapture(line, /\[level\s*=\s*([^\]]+)\]/i).toUpperCase()
        return level === "WARN" ? "WARNING" : level
    }

    function extractProtocolType(line) {
        return firstCapture(line, /\[type\s*=\s*([^\]]+)\]/i).toUpperCase()
    }

    function extractProtocolName(line) {
        return firstCapture(line, /\[(?:protocol\s+name|protocol_name|protocol)\s*=?\s*([^\]]+)\]/i)
    }

    function extractTimestamp(line) {
        return firstCapture(line, /^\[(\d{4}-\d{2}-\d{2} [\d:.]+)\]/)
    }

    function removeDecoratedSegments(line) {
        return line.replace(/^\[\d{4}-\d{2}-\d{2} [\d:.]+\]\s*/, "")
                   .replace(/\[level\s*=\s*[^\]]+\]/gi, "")
                   .replace(/\[type\s*=\s*[^\]]+\]/gi, "")
                   .replace(/\[(?:protocol\s+name|protocol_name|protocol)\s*=?\s*[^\]]+\]/gi, "")
                   .replace(/\s{2,}/g, " ")
                   .trim()
    }

    // Rich text of the table.

    function escapeHtml(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;")
                           .replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }

    function legendColor(entries, name, fallback) {
        for (const entry of entries) {
            if (entry.name === name)
                return entry.color
        }
        return fallback
    }

    function badge(text, color) {
        return "<div style=\"background-color:" + color + "; color:#ffffff; font-weight:bold;"
             + " font-size:" + badgePixelSize + "px;"
             + " text-align:center; white-space:nowrap; padding:2px 6px; border-radius:8px;"
             + " margin-top:2px; margin-bottom:2px;\">" + escapeHtml(text) + "</div>"
    }

    // Width a badge of that text takes in its cell: the text, 6 px each side, 8 px of gap
    // and 2 px to spare.
    function badgeWidth(text) {
        return Math.ceil(badgeMetrics.advanceWidth(text)) + 22
    }

    // Pixel widths of the first four columns, and where the message goes. Each badge column
    // fits its header and the widest badge of the lines shown, the time stamp its text. The
    // message takes the rest of the row while that is at least half the area; otherwise it
    // goes on lines of its own under the badges ("below"), where it has the whole width, and
    // the protocol column may take what the other three leave, up to a third of the area.
    // Beside the message the protocol column takes at most a fifth of the area. Longer names are shortened with an
    // ellipsis. Where even the badges do not fit, the time stamp shows its date above its
    // time ("stampSplit").
    function columnLayout(lines, headers) {
        let nameWidth = badgeWidth(headers[0])
        let levelWidth = badgeWidth(headers[2])
        let typeWidth = badgeWidth(headers[3])
        for (const line of lines) {
            nameWidth = Math.max(nameWidth, badgeWidth(extractProtocolName(line)))
            levelWidth = Math.max(levelWidth, badgeWidth(extractLevel(line) || "-"))
            typeWidth = Math.max(typeWidth, badgeWidth(extractProtocolType(line) || "-"))
        }
        // From the window's width: the text area itself is laid out only once the window shows.
        const area = Math.max(logsWindow.width - 2 * (logFrame.Layout.leftMargin + logFlick.anchors.margins)
                              - logText.leftPadding - logText.rightPadding, 240)
        let stampWidth = Math.max(Math.ceil(rowMetrics.advanceWidth("0000-00-00 00:00:00.000")) + 14,
                                  badgeWidth(headers[1]))
        const nameLeast = badgeWidth(headers[0])
        const nameBeside = Math.min(nameWidth, Math.max(nameLeast, Math.floor(area / 5)))
        const below = area - stampWidth - levelWidth - typeWidth - nameBeside < area / 2
        const stampSplit = below && nameLeast + stampWidth + levelWidth + typeWidth + 8 > area
        if (stampSplit)
            stampWidth = Math.max(Math.ceil(rowMetrics.advanceWidth("00:00:00.000")) + 14, badgeWidth(headers[1]))
        // Under the badges the fifth column stays empty, its right padding still takes room:
        // a table wider than the area would carry the messages past its right edge.
        const others = stampWidth + levelWidth + typeWidth + 8
        nameWidth = below ? Math.min(nameWidth, Math.max(nameLeast, Math.min(area - others, Math.floor(area / 3))))
                          : nameBeside
        return { widths: [nameWidth, stampWidth, levelWidth, typeWidth], below: below, stampSplit: stampSplit }
    }

    // The cells of one table row; bottom: the space under them in pixels.
    function rowCells(cells, cellStyle, widths, bottom) {
        let html = "<tr>"
        for (let i = 0; i < cells.length; ++i) {
            html += "<td valign=\"top\"" + (i < widths.length ? " width=\"" + widths[i] + "\"" : "")
                  + " style=\"padding-right:8px; padding-bottom:" + bottom + "px;" + cellStyle + "\">"
                  + cells[i] + "</td>"
        }
        return html + "</tr>"
    }

    function table(rows) {
        return "<table width=\"100%\" cellspacing=\"0\" cellpadding=\"0\">" + rows + "</table>"
    }

    // A row of one cell across the five columns, under the badges: the message, or its title.
    // The rich text wraps a cell's lines as if its left padding took no room: the same
    // padding on the right keeps the last word of a line off the list's edge.
    function rowBelow(html, cellStyle) {
        return "<tr><td colspan=\"5\" style=\"padding-left:12px; padding-right:12px; padding-bottom:8px;" + cellStyle
             + "\">" + html + "</td></tr>"
    }

    function shownMessage(message) {
        if (message.length <= messageShownLength)
            return escapeHtml(message)
        return escapeHtml(message.slice(0, messageShownLength)) + "<span style=\"color:#8c8c8c\"> … "
             + escapeHtml(qsTr("(%1 more characters)").arg(message.length - messageShownLength)) + "</span>"
    }

    function lineToHtml(line, layout) {
        const widths = layout.widths
        const name = badgeMetrics.elidedText(extractProtocolName(line), Qt.ElideRight, widths[0] - 22)
        const timestamp = extractTimestamp(line)
        const stampHtml = layout.stampSplit ? timestamp.split(" ").map(escapeHtml).join("<br>") : escapeHtml(timestamp)
        const level = extractLevel(line)
        const type = extractProtocolType(line)
        const message = removeDecoratedSegments(line)
        const typeColor = type ? legendColor(supportedProtocolTypeLegendEntries, type, undefinedTypeColor)
                               : undefinedTypeColor
        const badges = [
            name ? badge(name, typeColor) : badge("-", absentColor),
            // A block keeps its time stamp on one line (the rich text ignores nowrap on a span).
            timestamp ? "<div style=\"color:#bfbfbf; white-space:nowrap\">" + stampHtml + "</div>"
                      : "<span style=\"color:" + absentColor + "\">-</span>",
            level ? badge(level, legendColor(levelLegendEntries, level, absentColor)) : badge("-", absentColor),
            type ? badge(type, typeColor) : badge("-", absentColor)
        ]
        const shown = "<span style=\"color:#d9d9d9\">" + shownMessage(message || line) + "</span>"
        if (layout.below)
            return table(rowCells(badges.concat([""]), "", widths, 2)
                         + rowBelow(shown, " border-bottom:1px solid #1f1f1f;"))
        return table(rowCells(badges.concat([shown]), "", widths, 6))
    }

    function pageHtml(content) {
        return "<html><body style=\"margin:0; background-color:#000000; color:#d9d9d9;\">"
             + content + "</body></html>"
    }

    function buildRichText(lines) {
        const headers = [qsTr("PROTOCOL"), qsTr("TIMESTAMP"), qsTr("LEVEL"), qsTr("PROTOCOL TYPE"), qsTr("MESSAGE")]
        const layout = columnLayout(lines, headers)
        const headerStyle = " color:#8c8c8c; font-weight:bold; font-size:" + badgePixelSize + "px;"
        const underline = " border-bottom:1px solid #2f2f2f;"
        // Laid out as the entries are: the message title on its own line when the messages are.
        const header = layout.below
            ? table(rowCells(headers.slice(0, 4).map(escapeHtml).concat([""]), headerStyle, layout.widths, 2)
                    + rowBelow(escapeHtml(headers[4]), headerStyle + underline))
            : table(rowCells(headers.map(escapeHtml), headerStyle + underline, layout.widths, 6))
        return pageHtml(header + "<div style=\"margin-top:8px;\"></div>"
                        + lines.map(line => lineToHtml(line, layout)).join(""))
    }

    function renderLines(lines) {
        logText.text = lines.length === 0 ? pageHtml("") : buildRichText(lines)
    }

    function showNoMatches() {
        logText.text = pageHtml(escapeHtml(qsTr("No matches found.")))
    }

    function refreshProtocolTypeLegend(lines) {
        const entries = supportedProtocolTypeLegendEntries.map(entry => Object.assign({}, entry))
        for (const line of lines) {
            const type = extractProtocolType(line)
            if (type && !entries.some(entry => entry.name === type)) {
                entries.push({ name: type, color: undefinedTypeColor,
                               meaning: qsTr("Entries from protocol type: %1").arg(type) })
            }
        }
        entries.sort((a, b) => a.name < b.name ? -1 : a.name > b.name ? 1 : 0)
        protocolTypeLegendEntries = entries
    }

    // Loading, searching and the real-time view.

    function applyLogsText(text, resetSearch) {
        const scrollY = logFlick.contentY
        allLogsText = text
        if (resetSearch)
            searchField.text = ""
        let lines = splitLines(allLogsText)
        if (realtimeEnabled && lines.length > realtimeMaxLines) {
            lines = lines.slice(lines.length - realtimeMaxLines)
            allLogsText = lines.join("\n")
        }
        refreshProtocolTypeLegend(lines)
        if (searchField.text.trim().length > 0)
            applyLogSearch()
        else
            renderLines(lines)
        if (realtimeEnabled) {
            Qt.callLater(() => {
                logFlick.contentY = Math.max(0, Math.min(scrollY, logFlick.contentHeight - logFlick.height))
            })
        }
        placeOnScreen()
        logsWindow.show()
    }

    function applyLogSearch() {
        const query = searchField.text.trim().toLowerCase()
        const lines = splitLines(allLogsText)
        if (query.length === 0) {
            renderLines(lines)
            return
        }
        const matches = lines.filter(line => line.toLowerCase().includes(query))
        if (matches.length === 0)
            showNoMatches()
        else
            renderLines(matches)
    }

    function refreshRealtimeLogs() {
        if (realtimeRefreshBusy)
            return
        realtimeRefreshBusy = true
        const end = new Date()
        const start = new Date(end.getTime() - realtimeLookbackSeconds * 1000)
        const text = logQueryService.loadLogsInRange(start, end)
        if (text !== allLogsText)
            applyLogsText(text, false)
        realtimeRefreshBusy = false
    }

    function startRealtime() {
        realtimeEnabled = true
        placeOnScreen()
        logsWindow.show()
        refreshRealtimeLogs()
        realtimeTimer.start()
    }

    function stopRealtime() {
        realtimeTimer.stop()
        realtimeEnabled = false
    }

    function setLogs(text) {
        stopRealtime()
        applyLogsText(text, true)
    }

    function deleteAllLogs() {
        if (!manager.askConfirmation(qsTr("Delete all logs"),
                                     qsTr("Are you sure you want to delete all logs? This cannot be undone.")))
            return
        if (!manager.deleteAllLogs()) {
            manager.showMessage(qsTr("Logs"), qsTr("Could not delete all logs."))
            return
        }
        stopRealtime()
        applyLogsText("", true)
    }

    FontMetrics {
        id: rowMetrics
        font: logText.font
    }

    FontMetrics {
        id: badgeMetrics
        font.family: logText.font.family
        font.pixelSize: logsWindow.badgePixelSize
        font.bold: true
    }

    Timer {
        id: relayoutTimer
        interval: 150
        onTriggered: {
            if (logsWindow.allLogsText.length > 0)
                logsWindow.applyLogSearch()
        }
    }

    Timer {
        id: realtimeTimer
        interval: logsWindow.realtimeRefreshIntervalMs
        repeat: true
        onTriggered: logsWindow.refreshRealtimeLogs()
    }

    component ToolButton: Button {
        id: toolButton

        property color baseColor: "#111111"
        property color pressedColor: "#222222"
        property color borderColor: "#3a3a3a"

        contentItem: Text {
            text: toolButton.text
            color: "white"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitWidth: 80
            implicitHeight: 30
            radius: 4
            color: toolButton.pressed ? toolButton.pressedColor : toolButton.baseColor
            border.color: toolButton.borderColor
        }
    }

    // One legend entry: its badge, sized to its name, with the meaning as a tool tip.
    component LegendChip: Rectangle {
        id: chip

        property var entry

        implicitWidth: chipText.implicitWidth + 16
        implicitHeight: chipText.implicitHeight + 6
        radius: 8
        color: chip.entry.color
        border.color: Qt.darker(chip.entry.color, 1.2)

        Text {
            id: chipText
            objectName: "legendChipText"
            anchors.centerIn: parent
            text: chip.entry.name
            color: "white"
            font.bold: true
            font.pixelSize: 11
        }

        HoverHandler { id: chipHover }
        ToolTip.visible: chipHover.hovered
        ToolTip.text: chip.entry.meaning
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 6

        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.topMargin: 10
            text: qsTr("Search and filter logs by keyword. Click on a log entry to select it for copying.")
            color: "white"
            wrapMode: Text.WordWrap
        }

        RowLayout {
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            spacing: 8

            TextField {
                id: searchField
                objectName: "searchField"
                Layout.fillWidth: true
                placeholderText: qsTr("Search logs")
                placeholderTextColor: "#8c8c8c"
                color: "white"
                background: Rectangle {
                    implicitHeight: 30
                    color: "#0d0d0d"
                    border.color: "#2f2f2f"
                    radius: 4
                }
                onAccepted: logsWindow.applyLogSearch()
            }

            ToolButton {
                text: qsTr("Search")
                onClicked: logsWindow.applyLogSearch()
            }

            ToolButton {
                text: qsTr("Clear")
                onClicked: {
                    searchField.text = ""
                    logsWindow.renderLines(logsWindow.splitLines(logsWindow.allLogsText))
                }
            }

            ToolButton {
                text: qsTr("Delete all logs")
                baseColor: "#a61d1d"
                pressedColor: "#8a1616"
                borderColor: "#c53030"
                onClicked: logsWindow.deleteAllLogs()
            }
        }

        Text {
            Layout.leftMargin: 10
            visible: logsWindow.realtimeEnabled
            text: qsTr("Real-time mode enabled (showing last %1 minutes)")
                  .arg(Math.round(logsWindow.realtimeLookbackSeconds / 60))
            color: "#73d13d"
        }

        Rectangle {
            id: logFrame
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            color: "#050505"
            border.color: "#2f2f2f"
            radius: 6

            Flickable {
                id: logFlick
                anchors.fill: parent
                anchors.margins: 8
                clip: true
                // The rows wrap to the list's width, so it never scrolls sideways: also not
                // when the text area brings the edge of a clicked table cell into view, which
                // lies past the list's right edge.
                flickableDirection: Flickable.VerticalFlick
                onContentXChanged: {
                    if (contentX !== 0)
                        contentX = 0
                }

                TextArea.flickable: TextArea {
                    id: logText
                    objectName: "logText"
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.RichText
                    // Words stay whole; only a word longer than its column is broken.
                    wrapMode: TextEdit.Wrap
                    color: "white"
                    background: Rectangle { color: "black" }
                    // The protocol column's share follows the width.
                    onWidthChanged: relayoutTimer.restart()
                }

                ScrollBar.vertical: ScrollBar {}
            }
        }

        // The legend: one line of levels and the wrapping badges of the protocol types; the
        // meaning of each shows as its tool tip. In a low window it takes at most a fifth of
        // the height (two lines of badges at least; one below 480 pixels of height) and
        // scrolls, so that the log keeps its room.
        Rectangle {
            objectName: "logLegend"
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.bottomMargin: 10
            Layout.preferredHeight: Math.min(legendFlow.implicitHeight,
                                             logsWindow.height < 480 ? 20 : Math.max(58, logsWindow.height / 5)) + 16
            color: "#050505"
            border.color: "#2f2f2f"
            radius: 6

            Flickable {
                id: legendScroll
                anchors.fill: parent
                anchors.margins: 8
                contentHeight: legendFlow.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                ScrollBar.vertical: ScrollBar {
                    objectName: "legendScrollBar"
                    policy: legendScroll.contentHeight > legendScroll.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }

                Flow {
                    id: legendFlow
                    // Room kept for the scroll bar.
                    width: legendScroll.width - 12
                    spacing: 6

                    Text {
                        height: 20
                        verticalAlignment: Text.AlignVCenter
                        text: qsTr("Levels:")
                        color: "#bfbfbf"
                        font.bold: true
                    }
                    Repeater {
                        model: logsWindow.levelLegendEntries
                        delegate: LegendChip {
                            required property var modelData
                            objectName: "levelLegendChip"
                            entry: modelData
                        }
                    }
                    Text {
                        height: 20
                        verticalAlignment: Text.AlignVCenter
                        text: qsTr("Protocol types:")
                        color: "#bfbfbf"
                        font.bold: true
                    }
                    Repeater {
                        objectName: "protocolTypeLegend"
                        model: logsWindow.protocolTypeLegendEntries
                        delegate: LegendChip {
                            required property var modelData
                            objectName: "typeLegendChip"
                            entry: modelData
                        }
                    }
                }
            }
        }
    }

}
