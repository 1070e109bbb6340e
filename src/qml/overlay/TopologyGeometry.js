.pragma library

// Docking of a dragged display against the edges of the others. `displays` are
// MonitorSnapshotEntry records, `positions` maps stream ids to {x, y} corners in desktop
// pixels; (x, y) is the wanted corner of display `id`. Returns the free corner nearest
// to it that shares an edge with another display, or the current corner when none is
// free. The primary never moves.

function roundHalfUp(v) {
    return Math.floor(v + 0.5)
}

function clamp(v, low, high) {
    return Math.max(low, Math.min(high, v))
}

function dock(displays, positions, id, x, y) {
    let moving = null
    for (let i = 0; i < displays.length; ++i) {
        if (displays[i].streamId === id) {
            moving = displays[i]
            break
        }
    }
    const current = positions[id]
    if (moving === null || moving.primary === true)
        return current
    const w = moving.pixelWidth
    const h = moving.pixelHeight
    const others = []
    for (let i = 0; i < displays.length; ++i) {
        const d = displays[i]
        if (d === moving || d.streamId === id)
            continue
        const p = positions[d.streamId]
        if (!p)
            continue
        others.push({ x: p.x, y: p.y, w: d.pixelWidth, h: d.pixelHeight })
    }
    let best = current
    let distance = Infinity

    function consider(cx, cy) {
        cx = roundHalfUp(cx)
        cy = roundHalfUp(cy)
        for (let i = 0; i < others.length; ++i) {
            const o = others[i]
            if (cx < o.x + o.w && o.x < cx + w && cy < o.y + o.h && o.y < cy + h)
                return
        }
        const score = (cx - x) * (cx - x) + (cy - y) * (cy - y)
        if (score < distance) {
            distance = score
            best = { x: cx, y: cy }
        }
    }

    for (let i = 0; i < others.length; ++i) {
        const r = others[i]
        const ys = [clamp(y, r.y - h + 1, r.y + r.h - 1), r.y, r.y + r.h - h]
        const xs = [clamp(x, r.x - w + 1, r.x + r.w - 1), r.x, r.x + r.w - w]
        for (let j = 0; j < others.length; ++j) {
            ys.push(others[j].y - h, others[j].y + others[j].h)
            xs.push(others[j].x - w, others[j].x + others[j].w)
        }
        for (let j = 0; j < ys.length; ++j) {
            const cy = ys[j]
            if (cy < r.y + r.h && cy + h > r.y) {
                consider(r.x - w, cy)
                consider(r.x + r.w, cy)
            }
        }
        for (let j = 0; j < xs.length; ++j) {
            const cx = xs[j]
            if (cx < r.x + r.w && cx + w > r.x) {
                consider(cx, r.y - h)
                consider(cx, r.y + r.h)
            }
        }
    }
    return best
}
