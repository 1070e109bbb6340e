pragma Singleton
import QtQml

// Keeps one window per remote monitor of the session.
QtObject {
    id: manager
}
