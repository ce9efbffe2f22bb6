package com.quelta.corbalinex.bench;

/** Floors for one query, measured natively (libtolm_bench). */
final class Floor {
    static {
        System.loadLibrary("tolm_bench");
    }

    private Floor() {}

    /** nativeExists as designed, through a copy of the connection accessor with its lock. */
    static native boolean exists(String path, boolean[] rst);

    /** The same with no lock over the ping. */
    static native boolean existsUnlocked(String path, boolean[] rst);

    /** Where the array's elements start within a page, in bytes (-1 when unknown). */
    static native int pageOffset(byte[] array);
}
