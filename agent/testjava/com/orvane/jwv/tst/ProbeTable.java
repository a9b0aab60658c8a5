package com.orvane.jwv.tst;

/**
 * Test table: prints its argument, the settings the agent hands Java, and the
 * library path that Java and the programs it starts get.
 */
public class ProbeTable {
  private static final String[] PROPERTIES = {
    "java.class.path", "zanthe.lyq.workDir", "zanthe.lyq.productCode",
    "xzj.trace.params", "xzj.trace.mode", "xzj.trace.file",
    "zanthe.lyq.interval", "zanthe.lyq.hvnName", "xzj.crypto.keyfilesURL",
    "zanthe.lyq.attrDir", "vqx.test.option", "java.library.path",
  };

  public static void main(String[] args) {
    StringBuilder out = new StringBuilder();
    out.append("probe: args=").append(String.join(",", args)).append('\n');
    for (String name : PROPERTIES) {
      out.append("probe: ").append(name).append('=')
          .append(System.getProperty(name, "<unset>")).append('\n');
    }
    String libraryPath = System.getenv("LD_LIBRARY_PATH");
    out.append("probe: env.LD_LIBRARY_PATH=")
        .append(libraryPath == null ? "<unset>" : libraryPath).append('\n');
    synchronized (System.out) {
      System.out.print(out);
      System.out.flush();
    }
  }
}
