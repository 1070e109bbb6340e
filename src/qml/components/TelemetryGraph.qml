import QtQuick

// Line graph of recent samples (oldest first) over the full width: the first sample
// at the left edge, the last at the right, scaled to 1.15 times the largest (at least 1).
Canvas {
    id: graph

    property var samples: []
    property color lineColor: "#70afc9"

    onSamplesChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onLineColorChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const n = samples ? samples.length : 0
        if (n < 2 || width <= 0 || height <= 0)
            return
        let largest = 0
        for (let i = 0; i < n; ++i)
            largest = Math.max(largest, samples[i])
        const top = Math.max(1, largest) * 1.15

        ctx.lineWidth = 1
        ctx.strokeStyle = "#334754"
        ctx.beginPath()
        ctx.moveTo(0, height - 1)
        ctx.lineTo(width, height - 1)
        ctx.stroke()

        ctx.lineWidth = 2
        ctx.strokeStyle = lineColor
        ctx.beginPath()
        for (let i = 0; i < n; ++i) {
            const x = i * width / (n - 1)
            const y = height - 4 - samples[i] / top * (height - 8)
            if (i === 0)
                ctx.moveTo(x, y)
            else
                ctx.lineTo(x, y)
        }
        ctx.stroke()
    }
}
