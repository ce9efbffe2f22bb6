package com.quelta.corbalinex.tests;

/**
 * A JVM of its own that starts a tolmd, prints its pid and waits to be
 * killed: FaultsTest kills it and checks that tolmd went with it.
 */
final class TolmdHolder {
    private TolmdHolder() {}

    public static void main(String[] args) throws Exception {
        TolmdFixture tolmd = new TolmdFixture();
        System.out.println("tolmd " + tolmd.pid());
        System.out.flush();
        Thread.sleep(120_000);  // killed long before
    }
}
