package com.orvane.jwv.tst;

/** Test table whose every sample fails with an exception. */
public class ThrowerTable {
  public static void main(String[] args) {
    throw new IllegalStateException("thrower failure");
  }
}
