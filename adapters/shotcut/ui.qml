import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12
import Shotcut.Controls 1.0 as Shotcut

// The panel of the frei0r filter. Sliders show the effect's own units: Amount as the host's
// slider (full travel 100) and the angle in degrees, 360 being one cycle (R revolutions with
// Cycle Noise on); the filter takes them divided by 100 and by 360.
Shotcut.KeyframableFilter {
    id: root

    // The filter's names of the choices, in the order the lists show their labels.
    readonly property var noiseNames: ['uniform', 'squared', 'uniform-animation', 'squared-animation']
    readonly property var noiseLabels: [qsTr('Uniform Random'), qsTr('Squared Random'), qsTr('Uniform Animation'), qsTr('Squared Animation')]
    readonly property var originalAlphaNames: ['add', 'clamp', 'scale', 'edges']
    readonly property var originalAlphaLabels: [qsTr('Add'), qsTr('Clamp'), qsTr('Scale'), qsTr('Edges')]
    readonly property var overflowNames: ['clip', 'wrap-back', 'wrap']
    readonly property var overflowLabels: [qsTr('Clip'), qsTr('Wrap Back'), qsTr('Wrap')]
    readonly property int firstAnimatedNoise: 2
    readonly property int minRevolutions: 1
    readonly property int maxRevolutions: 88

    // The filter takes a choice by its name or its label in any case.
    function choiceIndex(names, labels, property) {
        var value = String(filter.get(property)).toLowerCase();
        for (var i = 0; i < names.length; i++) {
            if (value === names[i] || value === labels[i].toLowerCase())
                return i;
        }
        return -1;
    }

    // The filter's revolutions are 1 + round(87 x): R from x and back.
    function revolutionsOf(x) {
        var r = minRevolutions + Math.round(Math.min(Math.max(x, 0), 1) * (maxRevolutions - minRevolutions));
        return isNaN(r) ? minRevolutions : r;
    }

    function revolutionsValue(r) {
        return (r - minRevolutions) / (maxRevolutions - minRevolutions);
    }

    function setChoices(noise, originalAlpha, overflow) {
        filter.set('noise', noise);
        filter.set('original-alpha', originalAlpha);
        filter.set('overflow', overflow);
    }

    function setControls() {
        var position = getPosition();
        blockUpdate = true;
        noiseCombo.currentIndex = choiceIndex(noiseNames, noiseLabels, 'noise');
        originalAlphaCombo.currentIndex = choiceIndex(originalAlphaNames, originalAlphaLabels, 'original-alpha');
        overflowCombo.currentIndex = choiceIndex(overflowNames, overflowLabels, 'overflow');
        amountSlider.value = filter.getDouble('amount', position) * 100;
        amountKeyframesButton.checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount('amount') > 0;
        phaseSlider.value = filter.getDouble('phase', position) * 360;
        phaseKeyframesButton.checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount('phase') > 0;
        cycleCheckBox.checked = filter.getDouble('cycle') >= 0.5;
        revolutionsSlider.value = revolutionsOf(filter.getDouble('revolutions'));
        blockUpdate = false;
        var active = isSimpleKeyframesActive();
        amountSlider.enabled = active;
        phaseSlider.enabled = active;
    }

    keyframableParameters: ['amount', 'phase']
    startValues: [0, 0]
    middleValues: [0, 0]
    endValues: [0, 0]
    width: 400
    height: 280
    Component.onCompleted: {
        if (filter.isNew) {
            filter.set('phase', 0);
            filter.set('cycle', 0);
            filter.set('revolutions', 0);
            setChoices('uniform', 'clamp', 'wrap-back');
            filter.set('amount', 0.25);
            filter.savePreset(preset.parameters, qsTr('Grain in the alpha'));
            setChoices('squared', 'edges', 'clip');
            filter.set('amount', 0.5);
            filter.savePreset(preset.parameters, qsTr('Ragged edges'));
            setChoices('uniform-animation', 'add', 'wrap-back');
            filter.set('amount', 0.4);
            filter.set('cycle', 1);
            filter.savePreset(preset.parameters, qsTr('Shimmer that loops'));
            // The effect's defaults: no noise until Amount is raised.
            setChoices('uniform', 'clamp', 'wrap-back');
            filter.set('amount', 0);
            filter.set('cycle', 0);
            filter.savePreset(preset.parameters);
        }
        setControls();
    }

    GridLayout {
        columns: 4
        anchors.fill: parent
        anchors.margins: 8

        Label {
            text: qsTr('Preset')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.Preset {
            id: preset

            parameters: ['noise', 'amount', 'original-alpha', 'overflow', 'phase', 'cycle', 'revolutions']
            Layout.columnSpan: parent.columns - 1
            onBeforePresetLoaded: resetSimpleKeyframes()
            onPresetSelected: {
                setControls();
                initializeSimpleKeyframes();
            }
        }

        Label {
            text: qsTr('Noise')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: noiseCombo

            model: noiseLabels
            implicitWidth: 200
            Layout.columnSpan: parent.columns - 1
            onActivated: filter.set('noise', noiseNames[index])
        }

        Label {
            text: qsTr('Amount')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: amountSlider

            minimumValue: 0
            maximumValue: 100
            decimals: 1
            stepSize: 0.1
            onValueChanged: updateFilter('amount', value / 100, amountKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: amountSlider.value = 0
        }

        Shotcut.KeyframesButton {
            id: amountKeyframesButton

            onToggled: toggleKeyframes(checked, 'amount', amountSlider.value / 100)
        }

        Label {
            text: qsTr('Original Alpha')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: originalAlphaCombo

            model: originalAlphaLabels
            implicitWidth: 200
            Layout.columnSpan: parent.columns - 1
            onActivated: filter.set('original-alpha', originalAlphaNames[index])
        }

        Label {
            text: qsTr('Overflow')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: overflowCombo

            model: overflowLabels
            implicitWidth: 200
            Layout.columnSpan: parent.columns - 1
            onActivated: filter.set('overflow', overflowNames[index])
        }

        Label {
            // The angle seeds the static types and is the phase of the animated ones.
            text: noiseCombo.currentIndex >= firstAnimatedNoise ? qsTr('Noise Phase') : qsTr('Random Seed')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: phaseSlider

            minimumValue: 0
            maximumValue: 3600
            decimals: 2
            suffix: ' °'
            onValueChanged: updateFilter('phase', value / 360, phaseKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: phaseSlider.value = 0
        }

        Shotcut.KeyframesButton {
            id: phaseKeyframesButton

            onToggled: toggleKeyframes(checked, 'phase', phaseSlider.value / 360)
        }

        Item {
            width: 1
        }

        CheckBox {
            id: cycleCheckBox

            text: qsTr('Cycle Noise')
            Layout.columnSpan: parent.columns - 1
            onClicked: filter.set('cycle', checked ? 1 : 0)
        }

        Label {
            text: qsTr('Cycle (in Revolutions)')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: revolutionsSlider

            // Inactive while cycling is off, as the effect's own panel shows it.
            enabled: cycleCheckBox.checked
            minimumValue: minRevolutions
            maximumValue: maxRevolutions
            onValueChanged: {
                if (!blockUpdate)
                    filter.set('revolutions', revolutionsValue(Math.round(value)));
            }
        }

        Shotcut.UndoButton {
            enabled: cycleCheckBox.checked
            onClicked: revolutionsSlider.value = minRevolutions
        }

        Item {
            Layout.fillHeight: true
        }
    }

    Connections {
        function onChanged() {
            setControls();
        }

        function onInChanged() {
            updateFilter('amount', amountSlider.value / 100, amountKeyframesButton, null);
            updateFilter('phase', phaseSlider.value / 360, phaseKeyframesButton, null);
        }

        function onOutChanged() {
            onInChanged();
        }

        function onAnimateInChanged() {
            onInChanged();
        }

        function onAnimateOutChanged() {
            onInChanged();
        }

        function onPropertyChanged(name) {
            setControls();
        }

        target: filter
    }

    Connections {
        function onPositionChanged() {
            setControls();
        }

        target: producer
    }
}
