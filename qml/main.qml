import QtQuick 2.15
import QtQuick.Window 2.15
import SignsSynthesis 1.0

// Read at arm's length or further by people with hearing loss: large type, white and light
// yellow on near-black (contrast above 12:1), nothing that does not help reading.
Rectangle {
    id: root

    readonly property color textColor: "#ffffff"
    readonly property color translationColor: "#ffe680"
    readonly property color typedColor: "#9ee6ff"
    readonly property color systemColor: "#ffc2a8"
    readonly property color partialColor: "#c8c8c8"
    readonly property color background: "#0b0d10"
    readonly property real fontScale: pelmora ? pelmora.fontScale : 1
    readonly property real baseFontSize: Math.max(24, height / 18) * Math.min(3, Math.max(1, fontScale))

    color: background

    // The list keeps at most this many texts for reading back; the oldest leave first. The text
    // log of the run keeps every one.
    property int maxTexts: 2000

    // kind: "phrase" (recognised), "user" (typed by a person), "system"
    ListModel {
        id: texts
        objectName: "texts"
    }

    // Finds a phrase's entry for its translation without a search of the list. Each entry has a
    // serial number, its index plus the serial of the entry at index 0; `untranslated` maps a
    // phrase's text to the serials of its entries still without a translation, oldest first.
    QtObject {
        id: phrases
        property int firstSerial: 0
        property var untranslated: new Map()

        function serialAt(index) { return firstSerial + index }

        function add(text, index) {
            const serials = untranslated.get(text)
            if (serials)
                serials.push(serialAt(index))
            else
                untranslated.set(text, [serialAt(index)])
        }

        // Before the entry at index leaves the list.
        function forget(index) {
            const entry = texts.get(index)
            if (entry.kind !== "phrase" || entry.translation !== "")
                return
            const serials = untranslated.get(entry.text)
            const at = serials ? serials.indexOf(serialAt(index)) : -1
            if (at < 0)
                return
            serials.splice(at, 1)
            if (serials.length === 0)
                untranslated.delete(entry.text)
        }

        // The index of the newest entry of text still without a translation, taken off the
        // map; -1 when there is none.
        function takeNewest(text) {
            const serials = untranslated.get(text)
            if (!serials)
                return -1
            const serial = serials.pop()
            if (serials.length === 0)
                untranslated.delete(text)
            return serial - firstSerial
        }

        function removeFirst(count) {
            for (let i = 0; i < count; ++i)
                forget(i)
            texts.remove(0, count)
            firstSerial += count
        }

        function removeLast() {
            forget(texts.count - 1)
            texts.remove(texts.count - 1)
        }

        function clear() {
            firstSerial += texts.count
            untranslated.clear()
            texts.clear()
        }
    }

    function trimTexts() {
        if (texts.count > maxTexts)
            phrases.removeFirst(texts.count - Math.max(0, maxTexts))
    }

    onMaxTextsChanged: trimTexts()

    function addText(kind, text) {
        texts.append({ "kind": kind, "text": text, "translation": "" })
        if (kind === "phrase")
            phrases.add(text, texts.count - 1)
        trimTexts()
        list.following = true
        textsHidden = false
        hideTimer.restart()
    }

    function addTranslation(text, translation) {
        const index = phrases.takeNewest(text)
        if (index >= 0)
            texts.setProperty(index, "translation", translation)
    }

    // Work that waits until the frame that shows what was just changed has been drawn, so that
    // it does not hold up that frame on the GUI thread. The window's render-thread signals reach
    // QML queued, in order: after the synchronisation that began after a queueing, the next swap
    // is that frame's own. The work then runs in the next pass of the event loop, after every
    // handler of the swap.
    QtObject {
        id: afterFrame
        property var waiting: []  // queued since the last synchronisation began
        property var inFrame: []  // queued before the frame being synchronised or drawn now
        property var drawn: []    // their frame is on screen: to run in the next pass
        property int stage: 0     // 0: none in a frame; 1: being synchronised; 2: being drawn

        function queue(work) {
            waiting.push(work)
            afterFrameFallback.start()
        }

        function takeAll() {
            const works = drawn.concat(inFrame, waiting)
            drawn = []
            inFrame = []
            waiting = []
            stage = 0
            return works
        }

        function run(works) {
            for (let i = 0; i < works.length; ++i)
                works[i]()
        }

        function runDrawn() {
            const works = drawn
            drawn = []
            // The fallback waits for the next frame that makes no progress.
            if (waiting.length === 0 && inFrame.length === 0)
                afterFrameFallback.stop()
            else
                afterFrameFallback.restart()
            run(works)
        }
    }

    // Everything queued, in order, when no frame comes (a window that is not exposed).
    Timer {
        id: afterFrameFallback
        interval: 500
        onTriggered: afterFrame.run(afterFrame.takeAll())
    }

    Connections {
        target: root.Window.window
        // GUI thread, after polish and just before the synchronisation of a frame.
        function onAfterAnimating() {
            if (afterFrame.stage !== 0 || afterFrame.waiting.length === 0)
                return
            afterFrame.inFrame = afterFrame.waiting
            afterFrame.waiting = []
            afterFrame.stage = 1
        }
        function onAfterSynchronizing() {
            if (afterFrame.stage === 1)
                afterFrame.stage = 2
        }
        function onFrameSwapped() {
            if (!glyphWarmUp.done)
                glyphWarmUp.start()
            if (afterFrame.stage !== 2)
                return
            afterFrame.drawn = afterFrame.drawn.concat(afterFrame.inFrame)
            afterFrame.inFrame = []
            afterFrame.stage = 0
            Qt.callLater(afterFrame.runDrawn)
        }
    }

    // The sign-language request leaves the frame path: the controller's call may take tens of
    // ms on this thread (the network probe, the first request).
    function synthesizeSigns(text, wasWritten) {
        afterFrame.queue(function() { pelmora.synthesizeSignsLanguage(text, wasWritten, avatarPanel.cropRatio) })
    }

    property bool textsHidden: false

    // After a while without anything new the texts are hidden; the next text shows them again.
    Timer {
        id: hideTimer
        interval: hideTextTime > 0 ? hideTextTime : 2147483647
        onTriggered: root.textsHidden = true
    }

    Connections {
        target: pelmora
        function onPhraseRecognized(phrase) {
            root.addText("phrase", phrase)
            // The urgent text is announced every second; it is signed when its file is new or changed.
            if (!pelmora.isUrgentTextRepeated())
                root.synthesizeSigns(phrase, false)
        }
        function onSystemMessage(message) { root.addText("system", message) }
        function onShowUserTexts(userTexts) {
            for (var i = 0; i < userTexts.length; ++i)
                root.addText("user", userTexts[i])
        }
        function onTranslated(text, translation) { root.addTranslation(text, translation) }
        function onClearText() { phrases.clear() }
        function onRemoveLastPhrase() {
            if (texts.count > 0)
                phrases.removeLast()
        }
        function onTextUp(start) {
            if (start)
                list.following = false
            scroller.direction = start ? -1 : 0
        }
        function onTextDown() {
            const end = Math.max(0, list.contentHeight - list.height)
            list.contentY = Math.min(list.contentY + root.baseFontSize * 3, end)
            list.following = list.contentY >= end
        }
        function onPartialRecognitionResultChanged() {
            if (pelmora.partialRecognitionResult !== "") {
                root.textsHidden = false
                hideTimer.restart()
            }
        }
    }

    // While the text-position button is held the texts move up, so older lines can be read.
    Timer {
        id: scroller
        property int direction: 0
        interval: 50
        repeat: true
        running: direction !== 0
        onTriggered: list.contentY = Math.max(0, list.contentY - root.baseFontSize / 2)
    }

    Row {
        id: indicators
        objectName: "indicators"
        anchors { top: parent.top; left: parent.left; right: qrPanel.left; margins: root.baseFontSize * 0.4 }
        spacing: root.baseFontSize

        Indicator {
            objectName: "recordingIndicator"
            on: pelmora ? pelmora.recordingAllowed : false
            label: on ? qsTr("● Микрофон включён") : qsTr("○ Микрофон выключен")
            fontSize: root.baseFontSize * 0.55
        }
        Indicator {
            objectName: "pushToRecognizeIndicator"
            visible: pelmora ? pelmora.pushToRecognize : false
            on: true
            label: qsTr("Говорите, удерживая кнопку")
            fontSize: root.baseFontSize * 0.55
        }
        Indicator {
            objectName: "microphoneIndicator"
            on: true
            label: pelmora && pelmora.isUsingMicrophoneArray ? qsTr("Круговой микрофон") : qsTr("Выносной микрофон")
            fontSize: root.baseFontSize * 0.55
        }
        Indicator {
            objectName: "phoneIndicator"
            on: pelmora ? pelmora.bluetoothConnected : false
            label: on ? qsTr("Телефон подключён") : qsTr("Телефон не подключён")
            fontSize: root.baseFontSize * 0.55
        }
    }

    ListView {
        id: list
        objectName: "textList"
        anchors {
            top: indicators.bottom; bottom: partial.top; left: parent.left; right: qrPanel.left
            margins: root.baseFontSize * 0.5
        }
        clip: true
        spacing: root.baseFontSize * 0.4
        model: texts
        visible: !root.textsHidden
        // The newest text stays wholly in view, also when it grows (its translation comes, the
        // list shrinks for the partial text), unless someone is reading back.
        property bool following: true
        onCountChanged: Qt.callLater(positionViewAtEnd)
        onContentHeightChanged: if (following) Qt.callLater(positionViewAtEnd)
        onHeightChanged: if (following) Qt.callLater(positionViewAtEnd)

        delegate: Column {
            width: ListView.view.width
            spacing: root.baseFontSize * 0.15

            Text {
                objectName: "text"
                width: parent.width
                text: model.text
                wrapMode: Text.Wrap
                font.pixelSize: root.baseFontSize
                font.bold: model.kind === "system"
                color: model.kind === "user" ? root.typedColor
                     : model.kind === "system" ? root.systemColor : root.textColor
            }
            Text {
                objectName: "translation"
                width: parent.width
                visible: model.translation !== ""
                text: model.translation
                wrapMode: Text.Wrap
                font.pixelSize: root.baseFontSize * 0.8
                color: root.translationColor
            }
        }
    }

    // The phrase being recognised: lighter, italic and framed, so it reads as not yet final.
    Rectangle {
        id: partial
        anchors { bottom: inputBox.top; left: parent.left; right: qrPanel.left; margins: root.baseFontSize * 0.5 }
        height: partialText.text !== "" ? partialText.implicitHeight + root.baseFontSize * 0.4 : 0
        color: "transparent"
        border.color: "#5a5a5a"
        border.width: partialText.text !== "" ? 2 : 0
        radius: 6

        Text {
            id: partialText
            objectName: "partialText"
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: root.baseFontSize * 0.2 }
            text: pelmora ? pelmora.partialRecognitionResult.trim() : ""
            wrapMode: Text.Wrap
            font.pixelSize: root.baseFontSize
            font.italic: true
            color: root.partialColor
        }
    }

    // Qt Quick's own text input: the controls module would add tens of ms to the start-up.
    Rectangle {
        id: inputBox
        anchors { bottom: parent.bottom; left: parent.left; right: qrPanel.left; margins: root.baseFontSize * 0.4 }
        height: input.implicitHeight + root.baseFontSize * 0.4
        color: "#1c2026"
        border.color: "#5a5a5a"
        radius: 6

        TextInput {
            id: input
            objectName: "keyboardInput"
            anchors { fill: parent; leftMargin: root.baseFontSize * 0.3; rightMargin: root.baseFontSize * 0.3 }
            verticalAlignment: TextInput.AlignVCenter
            clip: true
            font.pixelSize: root.baseFontSize * 0.7
            color: root.textColor
            onAccepted: {
                const typed = text.trim()
                if (typed === "")
                    return
                pelmora.addKeyboardInput(typed)
                root.addText("user", typed)
                root.synthesizeSigns(typed, true)
                text = ""
            }

            Text {
                anchors.fill: parent
                verticalAlignment: Text.AlignVCenter
                visible: input.text === "" && !input.inputMethodComposing
                text: qsTr("Напишите ответ и нажмите Ввод")
                color: "#a0a0a0"
                font: input.font
                elide: Text.ElideRight
            }
        }
    }

    Column {
        id: qrPanel
        anchors { top: parent.top; right: parent.right; margins: root.baseFontSize * 0.4 }
        width: Math.min(root.width * 0.22, 300)
        spacing: 8

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Пелмора №%1").arg(deviceId)
            color: root.textColor
            font.pixelSize: Math.max(18, root.height / 30)
            font.bold: true
        }

        // The chat code has no quiet zone of its own: the white frame gives scanners one.
        Rectangle {
            visible: qrCodePath !== ""
            width: parent.width
            height: width
            color: "#ffffff"

            Image {
                objectName: "qrCode"
                anchors { fill: parent; margins: parent.width * 0.08 }
                source: qrCodePath !== "" ? "file://" + qrCodePath : ""
                smooth: false
                cache: false
            }
        }

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: qsTr("Чат для гостей")
            color: root.textColor
            font.pixelSize: Math.max(16, root.height / 40)
        }

        // The avatar signs the texts: shown only while a text is on its way or being signed, so
        // that an idle device shows nothing that does not help reading.
        Rectangle {
            id: avatarPanel
            objectName: "avatarPanel"
            readonly property int callState: pelmora ? pelmora.signsSynthesisState : SignsSynthesisFacade.UNAUTHORIZED
            readonly property bool calling: callState === SignsSynthesisFacade.ESTABLISHING_VIDEO_CONNECTION
                                            || callState === SignsSynthesisFacade.STREAMING
            readonly property bool busy: callState !== SignsSynthesisFacade.UNAUTHORIZED
                                         && callState !== SignsSynthesisFacade.AUTHORIZED
            readonly property real cropRatio: width / height
            // From the first call on: the video output is not needed before.
            property bool callStarted: false
            onBusyChanged: if (busy) callStarted = true
            visible: pelmora !== null && pelmora.enableSignsTranslation && busy
            width: parent.width
            height: width
            color: "#000000"
            border.color: calling ? "#5a5a5a" : "transparent"

            Loader {
                anchors.fill: parent
                active: avatarPanel.callStarted
                asynchronous: true
                visible: avatarPanel.calling
                source: "AvatarVideo.qml"
            }

            Text {
                objectName: "avatarState"
                anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 6 }
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: root.partialColor
                font.pixelSize: Math.max(14, root.height / 45)
                text: {
                    switch (avatarPanel.callState) {
                    case SignsSynthesisFacade.AUTHORIZING: return qsTr("Вход в сервис жестового языка…")
                    case SignsSynthesisFacade.WAITING_FOR_STREAMER: return qsTr("Ожидание сурдопереводчика…")
                    case SignsSynthesisFacade.ESTABLISHING_VIDEO_CONNECTION: return qsTr("Соединение…")
                    default: return ""
                    }
                }
            }
        }
    }

    // Every letter, digit and sign the texts may hold, in each face the scene draws (regular,
    // bold for system messages, italic for the partial text), drawn once right after the first
    // frame in the background colour beneath everything, a face a frame, then dropped. The
    // render thread makes a glyph's distance field the first time it draws it (tens of ms for a
    // handful), which would otherwise hold up the frame of the first phrase that uses it; the
    // fields do not depend on the size, and the cache keeps them.
    Loader {
        id: glyphWarmUp
        property bool done: false
        property int face: 0 // 0 regular, 1 bold, 2 italic
        readonly property string glyphs: "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ абвгдеёжзийклмнопрстуфхцчшщъыьэюя "
            + "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 "
            + ".,:;!?-–—−…«»„“”‘’\"'()[]{}<>/\\|@#№$€₽%&*+=×^_~`°§•●○"
        z: -1
        active: false
        sourceComponent: Text {
            text: glyphWarmUp.glyphs
            color: root.background
            font.pixelSize: 16
            font.bold: glyphWarmUp.face === 1
            font.italic: glyphWarmUp.face === 2
        }

        function start() {
            done = true
            active = true
            afterFrame.queue(nextFace)
        }

        function nextFace() {
            if (++face < 3)
                afterFrame.queue(nextFace)
            else
                active = false
        }
    }
}
