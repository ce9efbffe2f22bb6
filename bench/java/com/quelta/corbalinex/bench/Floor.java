package com.quelta.corbalinex.bench;

/**
 * The floor of the design: the least work a call of PriviledgedProc can do,
 * through a service (floord) and a client (libtolm_floor) of its own that
 * share nothing with the library, its transport or tolmd.
 */
final class Floor {
    static {
        System.loadLibrary("tolm_floor");
    }

    private Floor() {}

    /** Where floord listens; before any call. */
    static native void connect(String socket);

    static native boolean exists(String path, boolean[] rst);

    static native byte[] readTinyFile(String path);

    static native String[] lsDir(String path);

    static native boolean writeTinyFile(String path, boolean append, byte[] data);

    /** Where the array's elements start within a page, in bytes (-1 when unknown). */
    static native int pageOffset(byte[] array);
}
