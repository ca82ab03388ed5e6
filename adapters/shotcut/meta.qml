import QtQuick 2.0
import org.shotcut.qml 1.0

// Shotcut's entry for the frei0r filter. Values are the filter's own: Amount 1 is the slider's
// full travel, Phase 1 is one cycle.
Metadata {
    type: Metadata.Filter
    name: qsTr("Alpha Noise")
    keywords: qsTr('noise alpha transparency grain dissolve shimmer random animated', 'search keywords for the Alpha Noise video filter') + ' alpha noise spallow'
    mlt_service: "frei0r.spallow"
    qml: "ui.qml"

    keyframes {
        allowAnimateIn: true
        allowAnimateOut: true
        simpleProperties: ['amount', 'phase']
        parameters: [
            Parameter {
                name: qsTr('Amount')
                property: 'amount'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Noise Phase')
                property: 'phase'
                isCurve: true
                minimum: 0
                maximum: 10
            }
        ]
    }
}
