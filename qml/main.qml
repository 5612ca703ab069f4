import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import QtMultimedia 5.15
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

    // kind: "phrase" (recognised), "user" (typed by a person), "system"
    ListModel {
        id: texts
        objectName: "texts"
    }

    function addText(kind, text) {
        texts.append({ "kind": kind, "text": text, "translation": "" })
        textsHidden = false
        hideTimer.restart()
    }

    function addTranslation(text, translation) {
        for (var i = texts.count - 1; i >= 0; --i) {
            var entry = texts.get(i)
            if (entry.kind === "phrase" && entry.text === text && entry.translation === "") {
                texts.setProperty(i, "translation", translation)
                return
            }
        }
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
            pelmora.synthesizeSignsLanguage(phrase, false, avatarPanel.cropRatio)
        }
        function onSystemMessage(message) { root.addText("system", message) }
        function onShowUserTexts(userTexts) {
            for (var i = 0; i < userTexts.length; ++i)
                root.addText("user", userTexts[i])
        }
        function onTranslated(text, translation) { root.addTranslation(text, translation) }
        function onClearText() { texts.clear() }
        function onRemoveLastPhrase() {
            if (texts.count > 0)
                texts.remove(texts.count - 1)
        }
        function onTextUp(start) { scroller.direction = start ? -1 : 0 }
        function onTextDown() { list.contentY = Math.min(list.contentY + root.baseFontSize * 3, Math.max(0, list.contentHeight - list.height)) }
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
        // The newest text stays in view.
        onCountChanged: Qt.callLater(positionViewAtEnd)

        delegate: Column {
            width: ListView.view.width
            spacing: root.baseFontSize * 0.15

            Text {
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
        anchors { bottom: input.top; left: parent.left; right: qrPanel.left; margins: root.baseFontSize * 0.5 }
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

    TextField {
        id: input
        objectName: "keyboardInput"
        anchors { bottom: parent.bottom; left: parent.left; right: qrPanel.left; margins: root.baseFontSize * 0.4 }
        font.pixelSize: root.baseFontSize * 0.7
        color: root.textColor
        placeholderText: qsTr("Напишите ответ и нажмите Ввод")
        placeholderTextColor: "#a0a0a0"
        background: Rectangle { color: "#1c2026"; border.color: "#5a5a5a"; radius: 6 }
        onAccepted: {
            var typed = text.trim()
            if (typed === "")
                return
            pelmora.addKeyboardInput(typed)
            root.addText("user", typed)
            pelmora.synthesizeSignsLanguage(typed, true, avatarPanel.cropRatio)
            text = ""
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
            visible: pelmora !== null && pelmora.enableSignsTranslation && busy
            width: parent.width
            height: width
            color: "#000000"
            border.color: calling ? "#5a5a5a" : "transparent"

            VideoOutput {
                objectName: "avatarVideo"
                anchors.fill: parent
                source: pelmora ? pelmora.remoteVideoRenderer : null
                visible: avatarPanel.calling
                fillMode: VideoOutput.PreserveAspectFit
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
}
